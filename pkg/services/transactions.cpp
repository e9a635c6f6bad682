#include "pkg/services/transactions.hpp"

#include <optional>
#include <vector>

#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/amount.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/subscriptions.hpp"

namespace services {
namespace {
using platform::orm::Ident;
using platform::orm::model;
namespace pg = platform::pg;
}  // namespace

models::Outcome<models::Transaction> TransactionService::New(const models::Auth& caller,
                                                             const models::NewTransactionBody& body,
                                                             Handover* within) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return models::errors::InvalidAmount;

    auto tx = Begin(db_, within);
    if (!tx) return tx.refusal();
    models::Transaction t;
    t.Init(clock_);
    t.WalletID = body.WalletID;
    t.TransactionTypeID = body.TransactionTypeID;
    t.Description = body.Description;
    t.TransactionDate = body.TransactionDate;
    t.Amount = *amount;
    if (t.TransactionDate.isZero()) t.TransactionDate = clock_.now();

    // Nothing is stored, and nothing answered as stored, for a wallet that
    // is not the caller's or a type that does not exist.
    std::vector<owned::Needed> needed{owned::CallersWallet(*tx.tx, t.WalletID, caller)};
    if (!t.TransactionTypeID.empty())
        needed.push_back(owned::KnownType<models::TransactionType>(*tx.tx, t.TransactionTypeID,
                                                                   models::errors::UnknownTransactionType));
    if (auto e = owned::Require(*tx.tx, needed); e.refused()) return e.refusal();
    // The answer is the record as built; the insert (refused for a value
    // the schema does not take) changes nothing of it.
    models::Transaction stored = t;
    const pg::Error ie = model(*tx.tx, stored).insert();
    if (DatabaseFailed(ie)) return models::errors::DatabaseUnavailable;
    const bool keepNothing = ServerRefused(ie);
    if (auto e = Finish(tx, keepNothing); e.refused()) return e.refusal();
    return t;
}

models::Outcome<void> TransactionService::GetAll(const models::Auth& caller, const std::string& walletId,
                                                 models::Params params, const EmitPiece& emit) const {
    // Qualified: an embedded Subscription brings a wallet_id column of its own.
    return subscriptions_.ListCaughtUp<models::Transaction>(caller, walletId, "transactions.wallet_id",
                                                            std::move(params), emit);
}

models::Outcome<models::Transaction> TransactionService::Edit(const models::Auth& caller,
                                                              const models::TransactionEdit& body,
                                                              const std::string& id, Handover* within) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return models::errors::InvalidAmount;

    models::Transaction t;
    t.Id = id;
    t.Description = body.Description;
    t.WalletID = body.WalletID;
    t.TransactionTypeID = body.TransactionTypeID;
    t.TransactionDate = body.TransactionDate;
    t.Amount = *amount;
    // Only the non-zero fields are written, only to the caller's transaction,
    // only when a new wallet is the caller's as well and a new type exists.
    std::vector<owned::Needed> needed;
    if (!t.TransactionTypeID.empty())
        needed.push_back(owned::KnownType<models::TransactionType>(db_, t.TransactionTypeID,
                                                                   models::errors::UnknownTransactionType));
    return owned::EditInWallet(
        db_, std::move(t), "transactions.wallet_id", caller, models::errors::UnknownTransaction, std::move(needed),
        [](const pg::Error& err) -> std::optional<models::Exception> {
            // Only the date can collide: the unique index keeps one row per
            // occurrence of a subscription.
            if (err.kind == pg::Error::Kind::Postgres && err.is(pg::sqlstate::kUniqueViolation))
                return models::errors::OccurrenceDateTaken;
            return std::nullopt;
        },
        within);
}

models::Outcome<models::Transaction> TransactionService::Get(const models::Auth& caller, const std::string& id,
                                                             const std::string& embed) const {
    return owned::Read<models::Transaction>(
        db_, id, embed, [&caller](auto& q) { owned::ByWalletOf(q, "transactions.wallet_id", caller); },
        owned::kNothingAfterRead);
}

}  // namespace services
