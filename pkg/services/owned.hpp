#pragma once
// Conditions that keep an operation on the caller's own data (a wallet
// belongs to the user who created it, transactions and subscriptions to the
// owner of their wallet), the checks that what a write names is the
// caller's or exists, and the one read and the one edit of a single owned
// record that wallets, transactions and subscriptions share.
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

// What a check of something a write names answers: nothing when `err` is
// none (it was found); `missing` when no row was found, and also when the
// server refused the statement for the request's values (a value it cannot
// even compare names nothing); 503001, logged, when the database failed.
inline models::Outcome<void> Found(const platform::pg::Error& err, const models::Exception& missing) {
    if (!err) return {};
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    return missing;
}

// One thing a write names that must be found before it writes: a select of
// at most one row, and the refusal when it reads none.
struct Needed {
    platform::pg::Statement select;
    models::Exception missing;
};

// The refusal of the first of `needed`, in order, that is not found; none
// when all are. The selects go two to a round trip (after a refused one
// the next is refused too, and the first refusal is the answer).
inline models::Outcome<void> Require(platform::pg::Executor& ex, const std::vector<Needed>& needed) {
    auto found = [](const platform::pg::Outcome& o, const models::Exception& missing) -> models::Outcome<void> {
        if (o.error) return Found(o.error, missing);
        if (o.result.rows() == 1) return {};
        return missing;
    };
    for (size_t i = 0; i < needed.size(); i += 2) {
        if (i + 1 == needed.size()) return found(ex.exec(needed[i].select), needed[i].missing);
        auto [a, b] = ex.execBoth(needed[i].select, needed[i + 1].select);
        if (models::Outcome<void> e = found(a, needed[i].missing); e.refused()) return e.refusal();
        if (models::Outcome<void> e = found(b, needed[i + 1].missing); e.refused()) return e.refusal();
    }
    return {};
}

// walletId must name one of the caller's wallets.
inline Needed CallersWallet(platform::pg::Executor& ex, const std::string& walletId, const models::Auth& caller,
                            const models::Exception& missing = models::errors::UnknownWallet) {
    models::Wallet w;
    w.Id = walletId;
    return {platform::orm::model(ex, w)
                .wherePK()
                .where("? = ?", platform::orm::Ident{"user_id"}, caller.Id)
                .selectStatement(),
            missing};
}

// typeId must name a row of the catalogue of Type. Callers leave an empty
// id out: it means no type.
template <class Type>
Needed KnownType(platform::pg::Executor& ex, const std::string& typeId, const models::Exception& unknown) {
    Type t;
    t.Id = typeId;
    return {platform::orm::model(ex, t).wherePK().selectStatement(), unknown};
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
inline constexpr auto kNothingAfterRead = [](auto&, platform::pg::Transaction&) { return platform::pg::Error{}; };
inline constexpr auto kNoOwnRefusal = [](const platform::pg::Error&) -> std::optional<models::Exception> {
    return std::nullopt;
};

// Reads record `id` in a transaction of its own, with the relations named in
// `embed`, limited by `restrict(query)` to what the caller owns. When no
// record is read (not the caller's, or an `embed` the database refused) the
// answer is a record holding only the id. `afterRead(record, tx)` runs on a
// record that was read, inside the transaction, before the commit decides;
// when it fails for the request's values, the record is answered as read
// and nothing of the transaction is kept. 503001 when the database fails,
// also on the commit.
template <class T, class Restrict, class AfterRead>
models::Outcome<T> Read(platform::pg::Pool& db, const std::string& id, std::string_view embed, Restrict restrict,
                        AfterRead afterRead) {
    T record;
    record.Id = id;
    auto tx = Begin(db);
    if (!tx) return tx.refusal();
    // A read that does nothing after its one statement sends the commit
    // with it: one round trip instead of two.
    if constexpr (std::is_same_v<AfterRead, std::remove_cvref_t<decltype(kNothingAfterRead)>>) tx.tx->commitWithNext();
    auto q = platform::orm::model(*tx.tx, record).wherePK();
    restrict(q);
    Embed(q, embed);
    const platform::pg::Error err = q.select();
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    bool keepNothing = ServerRefused(err);
    if (err) {
        // A read that failed part-way must not show a half-filled record.
        record = T{};
        record.Id = id;
    } else {
        const platform::pg::Error after = afterRead(record, *tx.tx);
        if (DatabaseFailed(after)) return models::errors::DatabaseUnavailable;
        keepNothing = ServerRefused(after);
    }
    if (auto e = Finish(tx, keepNothing); e.refused()) return e.refusal();
    return record;
}

// Writes the non-zero fields of `record` (its id set) in a transaction of
// its own, and answers the record as built. The record must be the
// caller's (`owns(query)` limits a query to what the caller owns), or the
// edit is refused with `missing`, alike for a record of another user and
// one that does not exist; then each of `alsoNeeded` must be found.
// Nothing is written when one is refused. `refine(err)` may turn the
// update's error into a refusal of the operation's own; 503001 when the
// database fails, also on the commit. With `within` set, the transaction
// is left there uncommitted.
template <class T, class Owns, class Refine>
models::Outcome<T> Edit(platform::pg::Pool& db, T record, Owns owns, const models::Exception& missing,
                        std::vector<Needed> alsoNeeded, Refine refine, Handover* within = nullptr) {
    {
        T stored;
        stored.Id = record.Id;
        auto probe = platform::orm::model(db, stored).wherePK();
        owns(probe);
        alsoNeeded.insert(alsoNeeded.begin(), Needed{probe.selectStatement(), missing});
    }
    auto tx = Begin(db, within);
    if (!tx) return tx.refusal();
    if (models::Outcome<void> e = Require(*tx.tx, alsoNeeded); e.refused()) return e.refusal();
    auto q = platform::orm::model(*tx.tx, record).wherePK();
    owns(q);
    const platform::pg::Error err = q.updateNotZero().error;
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    if (std::optional<models::Exception> own = refine(err)) return *own;
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return e.refusal();
    return record;
}

// Edit of a record that sits in a wallet (a transaction, a subscription),
// in `walletColumn` (qualified): it may move, but only to another of the
// caller's wallets (404201 otherwise); an empty WalletID leaves it where
// it is. Each of `alsoNeeded` must be found as well.
template <class T, class Refine>
models::Outcome<T> EditInWallet(platform::pg::Pool& db, T record, std::string_view walletColumn,
                                const models::Auth& caller, const models::Exception& missing,
                                std::vector<Needed> alsoNeeded, Refine refine, Handover* within = nullptr) {
    if (!record.WalletID.empty()) alsoNeeded.insert(alsoNeeded.begin(), CallersWallet(db, record.WalletID, caller));
    return Edit(
        db, std::move(record), [&](auto& q) { ByWalletOf(q, walletColumn, caller); }, missing, std::move(alsoNeeded),
        refine, within);
}

}  // namespace services::owned
