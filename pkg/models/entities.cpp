// The one mapping of each entity: table, then members in declaration order
// (columns with their constraints and defaults, relations with their
// foreign-key column), each with its JSON key.
#include "pkg/models/entities.hpp"

#include "pkg/platform/orm/orm.hpp"

namespace models {
namespace {

using platform::orm::Define;
using platform::orm::Table;

// Starts an entity's mapping with the three columns that BaseModel contributes, so they lead in
// each table built on it and are spelled once. The entity mappings below call it and chain their
// own columns and relations before build() yields the finished Table. In a column call the first
// text is the database name and the second the JSON key, as in "date_created" and "dateCreated". T
// must have Id, DateCreated and DateUpdated, which is why ApiModel goes without this helper.
template <class T>
Define<T> based(std::string_view entity, std::string_view table) {
    Define<T> d(entity, table);
    // The chain's result is dropped and d is returned, so these calls count only for what they
    // record in d. The word template is required because d's type depends on T; the mappings below
    // name a concrete type and can leave it out.
    d.template column<&T::Id>("id", "id", platform::orm::primaryKey)
        .template column<&T::DateCreated>("date_created", "dateCreated")
        .template column<&T::DateUpdated>("date_updated", "dateUpdated");
    return d;
}

}  // namespace

const Table& mapping(std::type_identity<User>) {
    // Built on the first call and kept for the life of the process, so callers may hold the
    // reference; C++ makes concurrent first calls wait for the one initialisation.
    static const Table t = based<User>("User", "users")
                               .column<&User::IsActive>("is_active", "isActive")
                               .column<&User::Username>("username", "username", platform::orm::notNull)
                               .column<&User::Password>("password", "password", platform::orm::notNull)
                               .column<&User::Email>("email", "email", platform::orm::notNull)
                               .build();
    return t;
}

// A second, narrower mapping over the users table. Wallet's user relation is of this type, so a
// wallet's embedded user has no member for the password hash. The migration creates the table from
// User, since this mapping lacks the password and is_active columns.
const Table& mapping(std::type_identity<UserReturnInfo>) {
    static const Table t = based<UserReturnInfo>("UserReturnInfo", "users")
                               .column<&UserReturnInfo::Username>("username", "username", platform::orm::notNull)
                               .column<&UserReturnInfo::Email>("email", "email", platform::orm::notNull)
                               .build();
    return t;
}

// The owner appears twice: UserID is the stored user_id column, while User is the optional record
// reached through it. The relation names its key by column name, so renaming user_id means
// changing both lines, and the index made in CreateTableWallets.
const Table& mapping(std::type_identity<Wallet>) {
    static const Table t = based<Wallet>("Wallet", "wallets")
                               .column<&Wallet::Name>("name", "name")
                               .column<&Wallet::UserID>("user_id", "userId")
                               .relation<&Wallet::User>("User", "user", "user_id")
                               .build();
    return t;
}

const Table& mapping(std::type_identity<TransactionType>) {
    // The mixed-case table name has to be quoted in handwritten SQL, because PostgreSQL folds
    // unquoted names to lower case. No uniqueness is declared on type here; populate looks a code
    // up before inserting it.
    static const Table t = based<TransactionType>("TransactionType", "transactionTypes")
                               .column<&TransactionType::Name>("name", "name")
                               .column<&TransactionType::Type>("type", "type", platform::orm::notNull)
                               .build();
    return t;
}

// Has the same member names as TransactionType, which lets the populate template fill either
// catalogue through Name and Type.
const Table& mapping(std::type_identity<SubscriptionType>) {
    static const Table t = based<SubscriptionType>("SubscriptionType", "subscriptionTypes")
                               .column<&SubscriptionType::Name>("name", "name")
                               .column<&SubscriptionType::Type>("type", "type", platform::orm::notNull)
                               .build();
    return t;
}

const Table& mapping(std::type_identity<Subscription>) {
    using S = Subscription;
    // Column names follow no single style: hasEnd is mixed case among snake_case neighbours, so it
    // too needs quotes in raw SQL. The defaults are SQL text for the schema and stand apart from
    // the C++ initialisers: custom_range defaults to 1 in the table, while a new Subscription
    // holds 0.
    static const Table t =
        based<S>("Subscription", "subscriptions")
            .column<&S::Description>("description", "description")
            .column<&S::StartDate>("start_date", "startDate")
            .column<&S::EndDate>("end_date", "endDate")
            .column<&S::HasEnd>("hasEnd", "hasEnd")
            .column<&S::SubscriptionTypeID>("subscription_type_id", "subscriptionTypeId")
            .relation<&S::SubscriptionType>("SubscriptionType", "subscriptionType", "subscription_type_id")
            .column<&S::CustomRange>("custom_range", "customRange", platform::orm::defaultsTo("1"))
            .column<&S::WalletID>("wallet_id", "walletId")
            .relation<&S::Wallet>("Wallet", "wallet", "wallet_id")
            .column<&S::TransactionTypeID>("transaction_type_id", "transactionTypeId")
            .relation<&S::TransactionType>("TransactionType", "transactionType", "transaction_type_id")
            .column<&S::LastTransactionDate>("last_transaction_date", "lastTransactionDate")
            .column<&S::Amount>("amount", "amount", platform::orm::defaultsTo("0"))
            .build();
    return t;
}

const Table& mapping(std::type_identity<Transaction>) {
    using T = Transaction;
    // The three relations point at transactionTypes, wallets and subscriptions, tables that List()
    // creates before this one.
    static const Table t =
        based<T>("Transaction", "transactions")
            .column<&T::Description>("description", "description")
            .column<&T::TransactionTypeID>("transaction_type_id", "transactionTypeId")
            .relation<&T::TransactionType>("TransactionType", "transactionType", "transaction_type_id")
            .column<&T::WalletID>("wallet_id", "walletId")
            .column<&T::Amount>("amount", "amount", platform::orm::defaultsTo("0"))
            .relation<&T::Wallet>("Wallet", "wallet", "wallet_id")
            .column<&T::TransactionDate>("transaction_date", "transactionDate")
            .column<&T::SubscriptionID>("subscription_id", "subscriptionId")
            .relation<&T::Subscription>("Subscription", "subscription", "subscription_id")
            .build();
    return t;
}

const Table& mapping(std::type_identity<ApiModel>) {
    static const Table t = Define<ApiModel>("ApiModel", "api").column<&ApiModel::Api>("api", "api").build();
    return t;
}

}  // namespace models
