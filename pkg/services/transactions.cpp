#include "pkg/services/transactions.hpp"

#include <vector>

#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/amount.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/utl/common/embeds.hpp"

namespace services {
namespace {
using platform::orm::Ident;
using platform::orm::model;
namespace pg = platform::pg;
}  // namespace

std::pair<models::Transaction, models::Exception> TransactionService::New(
    const models::Auth& caller, const models::NewTransactionBody& body) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return {{}, models::errors::InvalidAmount};

    auto tx = Begin(*Db, Within);
    if (!tx) return {{}, tx.error};
    models::Transaction t;
    t.Init(*Clock);
    t.WalletID = body.WalletID;
    t.TransactionTypeID = body.TransactionTypeID;
    t.Description = body.Description;
    t.TransactionDate = body.TransactionDate;
    t.Amount = *amount;
    if (t.TransactionDate.isZero()) t.TransactionDate = Clock->now();

    pg::Error err;
    bool keepNothing = false;
    if (owned::IsCallersWallet(*tx.tx, t.WalletID, caller, err)) {
        // The answer is the record as built; the insert (refused for a type
        // that does not exist) changes nothing of it.
        models::Transaction stored = t;
        const pg::Error ie = model(*tx.tx, stored).insert();
        if (DatabaseFailed(ie)) return {{}, models::errors::DatabaseUnavailable};
        keepNothing = ServerRefused(ie);
    } else if (DatabaseFailed(err)) {
        return {{}, models::errors::DatabaseUnavailable};
    }
    if (auto e = Finish(tx, keepNothing); e.refused()) return {{}, e};
    return {std::move(t), {}};
}

models::Exception TransactionService::GetAll(const models::Auth& caller, const std::string& walletId,
                                             models::FilteredResponse<models::Transaction>& filtered) const {
    auto tx = Begin(*Db);
    if (!tx) return tx.error;
    if (DatabaseFailed(Ss->CatchUp(*tx.tx, caller, walletId))) return models::errors::DatabaseUnavailable;

    std::vector<models::Transaction> items;
    auto q = model(*tx.tx, items).relation("Wallet").where("wallet.? = ?", Ident{"user_id"}, caller.Id);
    // Qualified: an embedded Subscription brings a wallet_id column of its own.
    if (!walletId.empty()) q.where("? = ?", Ident{"transactions.wallet_id"}, walletId);
    // Logged by the listing already. A sort or page the database refuses is
    // answered as an empty page; what the catch-up stored is then not kept,
    // and the next listing stores it again.
    const pg::Error err = FilteredResponse(q, items, filtered);
    if (err && !RequestRefused(err)) return models::errors::DatabaseUnavailable;
    return Finish(tx, ServerRefused(err));
}

std::pair<models::Transaction, models::Exception> TransactionService::Edit(const models::Auth& caller,
                                                                           const models::TransactionEdit& body,
                                                                           const std::string& id) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return {{}, models::errors::InvalidAmount};

    models::Transaction t;
    t.Id = id;
    t.Description = body.Description;
    t.WalletID = body.WalletID;
    t.TransactionTypeID = body.TransactionTypeID;
    t.TransactionDate = body.TransactionDate;
    t.Amount = *amount;

    auto tx = Begin(*Db, Within);
    if (!tx) return {{}, tx.error};
    // Only the non-zero fields are written, only to the caller's transaction,
    // and only when a new wallet is the caller's as well.
    auto q = model(*tx.tx, t).wherePK();
    owned::ByWalletOf(q, "transactions.wallet_id", caller);
    if (!t.WalletID.empty()) owned::WhenWalletIsOf(q, t.WalletID, caller);
    const pg::Error err = q.updateNotZero().second;
    if (DatabaseFailed(err)) return {{}, models::errors::DatabaseUnavailable};
    // Only the date can collide: the unique index keeps one row per
    // occurrence of a subscription.
    if (err.kind == pg::Error::Kind::Postgres && err.sqlstate == "23505")
        return {{}, models::errors::OccurrenceDateTaken};
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return {{}, e};
    return {std::move(t), {}};
}

std::pair<models::Transaction, models::Exception> TransactionService::Get(const models::Auth& caller,
                                                                          const std::string& id,
                                                                          const models::Params& params) const {
    models::Transaction t;
    t.Id = id;
    auto tx = Begin(*Db);
    if (!tx) return {{}, tx.error};
    auto q = model(*tx.tx, t).wherePK();
    owned::ByWalletOf(q, "transactions.wallet_id", caller);
    utl::common::GenerateEmbed(q, params.Embed);
    const pg::Error err = q.select();
    if (DatabaseFailed(err)) return {{}, models::errors::DatabaseUnavailable};
    if (err) {
        t = {};
        t.Id = id;
    }
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return {{}, e};
    return {std::move(t), {}};
}

}  // namespace services
