#pragma once
// The stored entities. Each is a plain record; its table, columns, relations
// and JSON keys are declared once, in its mapping (entities.cpp), which the
// query layer, the schema generator and the JSON form all read.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "pkg/platform/clock/time.hpp"

namespace platform::orm {
struct Table;
}

namespace models {

// The leading part of every stored entity but ApiModel.
struct BaseModel {
    std::string Id;
    platform::clock::Time DateCreated;
    platform::clock::Time DateUpdated;

    // A fresh random (version 4) UUID as Id, and both instants set to the
    // clock's now (local zone, full resolution). Nothing else is touched.
    void Init(const platform::clock::Clock& clock = platform::clock::systemClock());
};

// The public view of a user, over the table users: no password, no active flag.
struct UserReturnInfo : BaseModel {
    std::string Username;
    std::string Email;
};

struct User : BaseModel {
    bool IsActive = false;
    std::string Username;
    std::string Password;  // the bcrypt hash text
    std::string Email;

    UserReturnInfo Payload() const;
};

struct Wallet : BaseModel {
    std::string Name;
    std::string UserID;
    std::optional<models::UserReturnInfo> User;
};

struct TransactionType : BaseModel {
    std::string Name;
    std::string Type;
};

struct SubscriptionType : BaseModel {
    std::string Name;
    std::string Type;
};

struct Subscription : BaseModel {
    std::string Description;
    platform::clock::Time StartDate;
    platform::clock::Time EndDate;
    bool HasEnd = false;
    std::string SubscriptionTypeID;
    std::optional<models::SubscriptionType> SubscriptionType;
    int64_t CustomRange = 0;
    std::string WalletID;
    std::optional<models::Wallet> Wallet;
    std::string TransactionTypeID;
    std::optional<models::TransactionType> TransactionType;
    platform::clock::Time LastTransactionDate;
    float Amount = 0;
};

struct Transaction : BaseModel {
    std::string Description;
    std::string TransactionTypeID;
    std::optional<models::TransactionType> TransactionType;
    std::string WalletID;
    float Amount = 0;
    std::optional<models::Wallet> Wallet;
    platform::clock::Time TransactionDate;
    std::string SubscriptionID;  // empty unless a subscription produced it
    std::optional<models::Subscription> Subscription;
};

// The maintenance record: no base record, no primary key.
struct ApiModel {
    std::string Api;
};

// The mappings, found by the query layer through argument-dependent lookup.
const platform::orm::Table& mapping(std::type_identity<User>);
const platform::orm::Table& mapping(std::type_identity<UserReturnInfo>);
const platform::orm::Table& mapping(std::type_identity<Wallet>);
const platform::orm::Table& mapping(std::type_identity<TransactionType>);
const platform::orm::Table& mapping(std::type_identity<SubscriptionType>);
const platform::orm::Table& mapping(std::type_identity<Subscription>);
const platform::orm::Table& mapping(std::type_identity<Transaction>);
const platform::orm::Table& mapping(std::type_identity<ApiModel>);

}  // namespace models
