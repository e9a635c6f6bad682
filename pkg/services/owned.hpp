#pragma once
// Conditions that keep an operation on the caller's own data (a wallet
// belongs to the user who created it, transactions and subscriptions to the
// owner of their wallet), and the one read and the one edit of a single
// owned record that wallets, transactions and subscriptions share.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/embeds.hpp"
#include "pkg/services/services.hpp"

namespace services::owned {

// Limits `q` to rows whose wallet column (qualified, "transactions.wallet_id")
// names one of the caller's wallets. A condition rather than a join, so that
// the Wallet relation is filled only when the client embeds it.
template <class Q>
Q& ByWalletOf(Q& q, std::string_view walletColumn, const models::Auth& caller) {
    using platform::orm::Ident;
    q.where("? IN (SELECT ? FROM ? WHERE ? = ?)", Ident{walletColumn}, Ident{"wallets.id"}, Ident{"wallets"},
            Ident{"wallets.user_id"}, caller.Id);
    return q;
}

// Limits `q` (a write) to the case where walletId is one of the caller's wallets.
template <class Q>
Q& WhenWalletIsOf(Q& q, const std::string& walletId, const models::Auth& caller) {
    using platform::orm::Ident;
    q.where("EXISTS (SELECT 1 FROM ? WHERE ? = ? AND ? = ?)", Ident{"wallets"}, Ident{"wallets.id"}, walletId,
            Ident{"wallets.user_id"}, caller.Id);
    return q;
}

// Whether walletId names one of the caller's wallets; the statement's error
// goes to `err` (no rows when it does not).
inline bool IsCallersWallet(platform::pg::Executor& ex, const std::string& walletId, const models::Auth& caller,
                            platform::pg::Error& err) {
    models::Wallet w;
    w.Id = walletId;
    err = platform::orm::model(ex, w).wherePK().where("? = ?", platform::orm::Ident{"user_id"}, caller.Id).select();
    return !err;
}

// Reads the caller's subscriptions (of one wallet when walletId is not
// empty), each with its wallet, its transaction type and its subscription
// type, as the balances walk them.
inline platform::pg::Error ReadSubscriptions(platform::pg::Executor& ex, const models::Auth& caller,
                                             const std::string& walletId, std::vector<models::Subscription>& subs) {
    using platform::orm::Ident;
    auto q = platform::orm::model(ex, subs)
                 .relation("Wallet._")
                 .where("wallet.? = ?", Ident{"user_id"}, caller.Id)
                 .relation("TransactionType")
                 .relation("SubscriptionType");
    if (!walletId.empty()) q.where("? = ?", Ident{"subscriptions.wallet_id"}, walletId);
    return q.select();
}

// For Read and Edit when there is nothing more to do.
inline constexpr auto kNothingAfterRead = [](auto&, platform::pg::Transaction&) {};
inline constexpr auto kNoOwnRefusal = [](const platform::pg::Error&) -> std::optional<models::Exception> {
    return std::nullopt;
};

// Reads record `id` in a transaction of its own, with the relations named in
// `embed`, limited by `restrict(query)` to what the caller owns. When no
// record is read (not the caller's, or an `embed` the database refused) the
// answer is a record holding only the id. `afterRead(record, tx)` runs on a
// record that was read, inside the transaction, before the commit decides.
// 503001 when the database fails, also on the commit.
template <class T, class Restrict, class AfterRead>
models::Outcome<T> Read(platform::pg::Pool& db, const std::string& id, std::string_view embed, Restrict restrict,
                        AfterRead afterRead) {
    T record;
    record.Id = id;
    auto tx = Begin(db);
    if (!tx) return tx.error;
    // A read that does nothing after its one statement sends the commit
    // with it: one round trip instead of two.
    if constexpr (std::is_same_v<AfterRead, std::remove_cvref_t<decltype(kNothingAfterRead)>>) tx.tx->commitWithNext();
    auto q = platform::orm::model(*tx.tx, record).wherePK();
    restrict(q);
    Embed(q, embed);
    const platform::pg::Error err = q.select();
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    if (err) {
        // A read that failed part-way must not show a half-filled record.
        record = T{};
        record.Id = id;
    } else {
        afterRead(record, *tx.tx);
    }
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return e;
    return record;
}

// Writes the non-zero fields of `record` (its id set) in a transaction of
// its own, limited by `restrict(query)` to what the caller owns, and answers
// the record as built. `refine(err)` may turn the update's error into a
// refusal of the operation's own; 503001 when the database fails, also on
// the commit. With `within` set, the transaction is left there uncommitted.
template <class T, class Restrict, class Refine>
models::Outcome<T> Edit(platform::pg::Pool& db, T record, Restrict restrict, Refine refine,
                        Handover* within = nullptr) {
    auto tx = Begin(db, within);
    if (!tx) return tx.error;
    auto q = platform::orm::model(*tx.tx, record).wherePK();
    restrict(q);
    const platform::pg::Error err = q.updateNotZero().second;
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    if (std::optional<models::Exception> own = refine(err)) return *own;
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return e;
    return record;
}


}  // namespace services::owned
