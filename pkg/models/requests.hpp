/*
 * Declares the request bodies as plain structs and ties their members to wire keys through Schema
 * specialisations. A decoder calls slots() on the caller's record, which pairs each table row with
 * the address of its member, and converted values are then written straight into that record. A
 * decode that fails part-way can therefore leave earlier members already set, so use a record only
 * after an empty result. A new member needs a table row as well as its declaration, since without
 * the row no decoder fills it.
 */
#pragma once
// Request records: the bodies the operations decode. Each record's field
// table (member, kind, JSON key, form key) is declared once below and read by
// every body decoder.
#include <array>
#include <string>
#include <string_view>

#include "pkg/models/entities.hpp"
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/clock/time.hpp"

namespace models {

struct Login {
    std::string Email;
    std::string Password;
    // Stays false when a form omits the key, because applyValues passes over absent keys instead
    // of clearing the member.
    bool RememberMe = false;
};

struct SecretCodeModel {
    std::string SecretCode;
    std::string Version;
};

struct NewWalletBody {
    std::string Name;
    std::string UserID;
};

// Carries no UserID, unlike NewWalletBody, so an edit body has no way to deliver one.
struct WalletEdit {
    std::string Id;
    std::string Name;
};

struct NewTransactionBody {
    std::string WalletID;
    std::string TransactionTypeID;
    platform::clock::Time TransactionDate;
    std::string Description;
    std::string Amount;  // number text
};

// NewTransactionBody's members plus the Id. Nothing here records which keys were sent, so after a
// form decode into a fresh record an omitted text looks the same as an empty one.
struct TransactionEdit {
    std::string Id;
    std::string WalletID;
    std::string TransactionTypeID;
    platform::clock::Time TransactionDate;
    std::string Description;
    std::string Amount;  // number text
};

struct NewTransactionTypeBody {
    std::string Name;
    std::string Type;
};

struct NewSubscriptionTypeBody {
    std::string Name;
    std::string Type;
};

struct NewSubscriptionBody {
    std::string WalletID;
    std::string TransactionTypeID;
    std::string SubscriptionTypeID;
    // The Subscription field of the same name is the count RecurrenceStep multiplies by: 2 with
    // the code "weekly" gives 7 * 2 = 14 days.
    std::string CustomRange;  // number text
    platform::clock::Time StartDate;
    platform::clock::Time EndDate;
    // A flag of its own, because EndDate holds a Time even when none was sent. StopDate likewise
    // looks at a subscription's EndDate only when its HasEnd is set.
    bool HasEnd = false;
    std::string Description;
    std::string Amount;  // number text
};

// Leaves out StartDate, CustomRange and both type ids, so the body cannot carry a new start or
// step for the walk in DueOccurrences.
struct SubscriptionEdit {
    std::string Id;
    std::string Description;
    platform::clock::Time EndDate;
    bool HasEnd = false;
    std::string WalletID;
    std::string Amount;  // number text
};

struct SubscriptionEnd {
    std::string Id;
};

}  // namespace models

namespace platform::bind {

// The form keys differ from the JSON keys in places (Id and the dates of a
// user, the capitalised keys of a new subscription); clients send them so.
#define API_BIND_FIELD(R, member, kind, json, form) \
    Field<models::R> { #member, Kind::kind, json, form, &models::R::member }

template <>
struct Schema<models::Login> {
    // Becomes the record part of error texts, as in "cannot unmarshal string into field
    // Login.rememberMe of type bool".
    static constexpr std::string_view name = "Login";
    // From a form, RememberMe goes through boolWord: "T" or "1" gives true, while "yes" ends the
    // decode with boolError. An empty value is caught before that and gives false.
    static constexpr std::array fields{
        API_BIND_FIELD(Login, Email, Text, "email", "email"),
        API_BIND_FIELD(Login, Password, Secret, "password", "password"),
        API_BIND_FIELD(Login, RememberMe, Boolean, "rememberMe", "rememberMe"),
    };
};

// Registration decodes straight into the stored entity.
template <>
struct Schema<models::User> {
    static constexpr std::string_view name = "User";
    static constexpr std::array fields{
        API_BIND_FIELD(User, Id, Text, "id", "Id"),
        API_BIND_FIELD(User, DateCreated, Instant, "dateCreated", "DateCreated"),
        API_BIND_FIELD(User, DateUpdated, Instant, "dateUpdated", "DateUpdated"),
        API_BIND_FIELD(User, IsActive, Boolean, "isActive", "isActive"),
        API_BIND_FIELD(User, Username, Text, "username", "username"),
        API_BIND_FIELD(User, Password, Secret, "password", "password"),
        API_BIND_FIELD(User, Email, Text, "email", "email"),
    };
};

// Read as JSON only: no form keys.
template <>
struct Schema<models::SecretCodeModel> {
    static constexpr std::string_view name = "SecretCodeModel";
    // An empty form key makes applyValues skip the row before any lookup.
    static constexpr std::array fields{
        API_BIND_FIELD(SecretCodeModel, SecretCode, Secret, "secretCode", ""),
        API_BIND_FIELD(SecretCodeModel, Version, Text, "version", ""),
    };
};

template <>
struct Schema<models::NewWalletBody> {
    static constexpr std::string_view name = "NewWalletBody";
    static constexpr std::array fields{
        API_BIND_FIELD(NewWalletBody, Name, Text, "name", "name"),
        API_BIND_FIELD(NewWalletBody, UserID, Text, "userId", "userId"),
    };
};

template <>
struct Schema<models::WalletEdit> {
    static constexpr std::string_view name = "WalletEdit";
    static constexpr std::array fields{
        API_BIND_FIELD(WalletEdit, Id, Text, "id", "id"),
        API_BIND_FIELD(WalletEdit, Name, Text, "name", "name"),
    };
};

template <>
struct Schema<models::NewTransactionBody> {
    static constexpr std::string_view name = "NewTransactionBody";
    // Row order matters on failure: applyValues works down the table and returns at the first
    // error, so a malformed transactionDate leaves both ids set but Description and Amount unread.
    static constexpr std::array fields{
        API_BIND_FIELD(NewTransactionBody, WalletID, Text, "walletId", "walletId"),
        API_BIND_FIELD(NewTransactionBody, TransactionTypeID, Text, "transactionTypeId", "transactionTypeId"),
        API_BIND_FIELD(NewTransactionBody, TransactionDate, Instant, "transactionDate", "transactionDate"),
        API_BIND_FIELD(NewTransactionBody, Description, Text, "description", "description"),
        API_BIND_FIELD(NewTransactionBody, Amount, NumberText, "amount", "amount"),
    };
};

template <>
struct Schema<models::TransactionEdit> {
    static constexpr std::string_view name = "TransactionEdit";
    // NumberText keeps the amount as sent, so a form's "12.50" arrives as those five characters.
    // setFromText does not check that it is a number; the operation's conversion has to handle
    // text that is not.
    static constexpr std::array fields{
        API_BIND_FIELD(TransactionEdit, Id, Text, "id", "id"),
        API_BIND_FIELD(TransactionEdit, WalletID, Text, "walletId", "walletId"),
        API_BIND_FIELD(TransactionEdit, TransactionTypeID, Text, "transactionTypeId", "transactionTypeId"),
        API_BIND_FIELD(TransactionEdit, TransactionDate, Instant, "transactionDate", "transactionDate"),
        API_BIND_FIELD(TransactionEdit, Description, Text, "description", "description"),
        API_BIND_FIELD(TransactionEdit, Amount, NumberText, "amount", "amount"),
    };
};

template <>
struct Schema<models::NewTransactionTypeBody> {
    static constexpr std::string_view name = "NewTransactionTypeBody";
    static constexpr std::array fields{
        API_BIND_FIELD(NewTransactionTypeBody, Name, Text, "name", "name"),
        API_BIND_FIELD(NewTransactionTypeBody, Type, Text, "type", "type"),
    };
};

template <>
struct Schema<models::NewSubscriptionTypeBody> {
    static constexpr std::string_view name = "NewSubscriptionTypeBody";
    // Kind::Text accepts any word for Type, with no check against the recurrence codes.
    // RecurrenceStep reads a code it does not know as years.
    static constexpr std::array fields{
        API_BIND_FIELD(NewSubscriptionTypeBody, Name, Text, "name", "name"),
        API_BIND_FIELD(NewSubscriptionTypeBody, Type, Text, "type", "type"),
    };
};

template <>
struct Schema<models::NewSubscriptionBody> {
    static constexpr std::string_view name = "NewSubscriptionBody";
    // Form keys are looked up exactly, case included: "StartDate" in a form sets the member,
    // "startDate" leaves it untouched.
    static constexpr std::array fields{
        API_BIND_FIELD(NewSubscriptionBody, WalletID, Text, "walletId", "walletId"),
        API_BIND_FIELD(NewSubscriptionBody, TransactionTypeID, Text, "transactionTypeId", "transactionTypeId"),
        API_BIND_FIELD(NewSubscriptionBody, SubscriptionTypeID, Text, "subscriptionTypeId", "SubscriptionTypeID"),
        API_BIND_FIELD(NewSubscriptionBody, CustomRange, NumberText, "customRange", "CustomRange"),
        API_BIND_FIELD(NewSubscriptionBody, StartDate, Instant, "startDate", "StartDate"),
        API_BIND_FIELD(NewSubscriptionBody, EndDate, Instant, "endDate", "EndDate"),
        API_BIND_FIELD(NewSubscriptionBody, HasEnd, Boolean, "hasEnd", "HasEnd"),
        API_BIND_FIELD(NewSubscriptionBody, Description, Text, "description", "description"),
        API_BIND_FIELD(NewSubscriptionBody, Amount, NumberText, "amount", "amount"),
    };
};

template <>
struct Schema<models::SubscriptionEdit> {
    static constexpr std::string_view name = "SubscriptionEdit";
    // Form keys equal the JSON keys here, unlike in the NewSubscriptionBody table, so copying a
    // row such as EndDate from there would change the key that forms must send.
    static constexpr std::array fields{
        API_BIND_FIELD(SubscriptionEdit, Id, Text, "id", "id"),
        API_BIND_FIELD(SubscriptionEdit, Description, Text, "description", "description"),
        API_BIND_FIELD(SubscriptionEdit, EndDate, Instant, "endDate", "endDate"),
        API_BIND_FIELD(SubscriptionEdit, HasEnd, Boolean, "hasEnd", "hasEnd"),
        API_BIND_FIELD(SubscriptionEdit, WalletID, Text, "walletId", "walletId"),
        API_BIND_FIELD(SubscriptionEdit, Amount, NumberText, "amount", "amount"),
    };
};

template <>
struct Schema<models::SubscriptionEnd> {
    static constexpr std::string_view name = "SubscriptionEnd";
    // The array's length is deduced from its rows, and slots() sizes its own array from it, so
    // adding a row needs no count changed.
    static constexpr std::array fields{
        API_BIND_FIELD(SubscriptionEnd, Id, Text, "id", "id"),
    };
};

#undef API_BIND_FIELD

}  // namespace platform::bind
