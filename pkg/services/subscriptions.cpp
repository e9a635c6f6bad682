#include "pkg/services/subscriptions.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "pkg/models/subscriptions.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/amount.hpp"
#include "pkg/services/listing.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"

namespace services {
namespace {

using platform::clock::Time;
using platform::orm::Ident;
using platform::orm::model;
namespace pg = platform::pg;

// Once the server has refused a statement of a transaction, it refuses every
// later one, and a lost connection does not come back: nothing more can be
// stored. Errors the query layer raises itself leave the transaction usable.
bool transactionLost(const pg::Error& e) {
    return e.kind == pg::Error::Kind::Connection || (e.kind == pg::Error::Kind::Postgres && !e.sqlstate.empty());
}

template <class Q>
Q& ofWallet(Q& q, const std::string& walletId) {
    if (!walletId.empty()) q.where("? = ?", Ident{"subscriptions.wallet_id"}, walletId);
    return q;
}

}  // namespace

int64_t ConvertCustomRange(std::string_view text) {
    std::string_view digits = text;
    // A leading '+' is allowed; from_chars takes only '-'.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return 1;
    }
    int64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 1;
    return v < 1 ? 1 : v;
}

models::Outcome<models::Subscription> SubscriptionService::New(const models::Auth& caller,
                                                               const models::NewSubscriptionBody& body,
                                                               Handover* within) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return models::errors::InvalidAmount;

    models::Subscription s;
    s.Init(clock_);
    s.WalletID = body.WalletID;
    s.TransactionTypeID = body.TransactionTypeID;
    s.SubscriptionTypeID = body.SubscriptionTypeID;
    s.Description = body.Description;
    s.StartDate = body.StartDate;
    s.HasEnd = body.HasEnd;
    s.EndDate = body.EndDate;
    s.CustomRange = ConvertCustomRange(body.CustomRange);
    s.Amount = *amount;
    if (s.StartDate.isZero()) s.StartDate = clock_.now();

    auto tx = Begin(db_, within);
    if (!tx) return tx.refusal();
    // Nothing is stored, and nothing answered as stored, for a wallet that
    // is not the caller's or a type that does not exist.
    std::vector<owned::Needed> needed{owned::CallersWallet(*tx.tx, s.WalletID, caller)};
    if (!s.TransactionTypeID.empty())
        needed.push_back(owned::KnownType<models::TransactionType>(*tx.tx, s.TransactionTypeID,
                                                                   models::errors::UnknownTransactionType));
    if (!s.SubscriptionTypeID.empty())
        needed.push_back(owned::KnownType<models::SubscriptionType>(*tx.tx, s.SubscriptionTypeID,
                                                                    models::errors::UnknownSubscriptionType));
    if (auto e = owned::Require(*tx.tx, needed); e.refused()) return e.refusal();
    const pg::Error ie = model(*tx.tx, s).insert();
    if (DatabaseFailed(ie)) return models::errors::DatabaseUnavailable;
    // Refused by the schema: neither the subscription nor any occurrence is
    // stored, and the answer is the record as built. Otherwise its
    // occurrences are stored in the same transaction, and the commit below
    // tells whether all of it was kept.
    bool keepNothing = ServerRefused(ie);
    if (!keepNothing) {
        const pg::Error caught = SubToTrans(s, *tx.tx);
        if (DatabaseFailed(caught)) return models::errors::DatabaseUnavailable;
        keepNothing = ServerRefused(caught);
    }
    if (auto e = Finish(tx, keepNothing); e.refused()) return e.refusal();
    return s;
}

models::Outcome<models::Subscription> SubscriptionService::Get(const models::Auth& caller, const std::string& id,
                                                               const std::string& embed) const {
    // Not the caller's, or an `embed` the database refused: the record
    // holding only the id, and no catch-up. Otherwise the answer is the
    // record as read; the catch-up only attaches the subscription type when
    // it had to load it. Its failures leave the transaction failed, which
    // the commit reports.
    return owned::Read<models::Subscription>(
        db_, id, embed, [&caller](auto& q) { owned::ByWalletOf(q, "subscriptions.wallet_id", caller); },
        [this](models::Subscription& s, pg::Transaction& tx) {
            return models::HasNew(s, clock_) ? SubToTrans(s, tx) : pg::Error{};
        });
}

models::Outcome<void> SubscriptionService::GetAll(const models::Auth& caller, const std::string& walletId,
                                                  models::Params params, const EmitPiece& emit) const {
    return ListCaughtUp<models::Subscription>(caller, walletId, "subscriptions.wallet_id", std::move(params), emit);
}

template <class T>
models::Outcome<void> SubscriptionService::ListCaughtUp(const models::Auth& caller, const std::string& walletId,
                                                        std::string_view walletColumn, models::Params params,
                                                        const EmitPiece& emit) const {
    // A page that may be longer than one batch takes its stream place
    // before the catch-up and the read, so that a caller beyond its share
    // costs no connection and no rows.
    const std::optional<int64_t> offset = ListsThroughCursor(params);
    StreamPlaces::Place place;
    if (offset) {
        place = places_.take(caller.Id);
        if (!place) return models::errors::TooManyRequests;
    }
    auto tx = Begin(db_);
    if (!tx) return tx.refusal();
    if (DatabaseFailed(CatchUp(*tx.tx, caller, walletId))) return models::errors::DatabaseUnavailable;

    std::vector<T> items;
    auto q = model(*tx.tx, items).relation("Wallet").where("wallet.? = ?", Ident{"user_id"}, caller.Id);
    if (!walletId.empty()) q.where("? = ?", Ident{walletColumn}, walletId);
    // The page and its count fail together here, inside the transaction.
    if (offset) return StreamListing(tx, q, items, std::move(params), *offset, nullptr, std::move(place), emit);
    // Logged by the listing already. A sort or page the database refuses is
    // answered as an empty page; what the catch-up stored is then not kept,
    // and the next listing stores it again.
    models::FilteredResponse<T> page{{}, std::move(params)};
    const pg::Error err = ReadPage(q, items, page);
    if (err && !RequestRefused(err)) return models::errors::DatabaseUnavailable;
    if (auto e = Finish(tx, ServerRefused(err)); e.refused()) return e.refusal();
    emit(listing::whole(page.Items, page.Params), true);
    return {};
}

template models::Outcome<void> SubscriptionService::ListCaughtUp<models::Subscription>(const models::Auth&,
                                                                                       const std::string&,
                                                                                       std::string_view, models::Params,
                                                                                       const EmitPiece&) const;
template models::Outcome<void> SubscriptionService::ListCaughtUp<models::Transaction>(const models::Auth&,
                                                                                      const std::string&,
                                                                                      std::string_view, models::Params,
                                                                                      const EmitPiece&) const;

models::Outcome<models::Subscription> SubscriptionService::Edit(const models::Auth& caller,
                                                                const models::SubscriptionEdit& body,
                                                                const std::string& id, Handover* within) const {
    const auto amount = ConvertAmount(body.Amount);
    if (!amount) return models::errors::InvalidAmount;

    models::Subscription s;
    s.Id = id;
    s.EndDate = body.EndDate;
    s.HasEnd = body.HasEnd;
    s.Description = body.Description;
    s.WalletID = body.WalletID;
    s.Amount = *amount;
    // Only the non-zero fields are written (false and the zero instant never
    // are), and only to the caller's subscription; a new wallet must be the
    // caller's as well.
    return owned::EditInWallet(db_, std::move(s), "subscriptions.wallet_id", caller,
                               models::errors::UnknownSubscription, {}, owned::kNoOwnRefusal, within);
}

models::Outcome<models::Subscription> SubscriptionService::End(const models::Auth& caller, const std::string& id,
                                                               Handover* within) const {
    models::Subscription s;
    s.Id = id;
    s.EndDate = clock_.now();
    s.HasEnd = true;
    return owned::Edit(
        db_, std::move(s), [&caller](auto& q) { owned::ByWalletOf(q, "subscriptions.wallet_id", caller); },
        models::errors::UnknownSubscription, {}, owned::kNoOwnRefusal, within);
}

pg::Error SubscriptionService::SubToTrans(models::Subscription& s, pg::Transaction& tx) const {
    const Time now = clock_.now();
    const Time stop = models::StopDate(s, platform::clock::firstOfMonth(now, 1));

    // Lock the row until the transaction ends and read what is stored now: a
    // catch-up that finished while this one waited has moved
    // last_transaction_date on. The same read brings the subscription type
    // when it is not loaded.
    models::Subscription stored;
    stored.Id = s.Id;
    const bool needType = !s.SubscriptionType;
    auto lock = model(tx, stored).wherePK();
    if (needType) lock.relation("SubscriptionType");
    pg::Error lockErr = lock.forUpdate().select();
    if (needType) {
        if (!lockErr) {
            s.SubscriptionType =
                stored.SubscriptionType ? std::move(*stored.SubscriptionType) : models::SubscriptionType{};
        } else {
            // A type that cannot be read is empty, and its empty code steps by years.
            models::SubscriptionType type;
            if (lockErr.kind == pg::Error::Kind::NoRows)
                static_cast<void>(model(tx, type).where("? = ?", Ident{"id"}, s.SubscriptionTypeID).select());
            s.SubscriptionType = std::move(type);
        }
    }
    if (transactionLost(lockErr)) return lockErr;

    Time after = s.LastTransactionDate;
    if (!lockErr && stored.LastTransactionDate > after) after = stored.LastTransactionDate;

    for (const Time& d : models::DueOccurrences(s, after, now, stop)) {
        models::Transaction t = models::ToTrans(s, clock_);
        t.TransactionDate = d;
        // The unique index on (subscription_id, transaction_date) makes the
        // conflict clause keep a second row of the same occurrence out. The
        // clause names its columns, so that without the index (a migration
        // that could not build it) the server refuses the insert instead of
        // storing the occurrence twice.
        auto [inserted, err] = model(tx, t)
                                   .where("? = ?", Ident{"transaction_date"}, d)
                                   .where("? = ?", Ident{"subscription_id"}, s.Id)
                                   .onConflict("(?, ?) DO NOTHING", Ident{"subscription_id"}, Ident{"transaction_date"})
                                   .selectOrInsert();
        if (err.is(pg::sqlstate::kInvalidColumnReference)) {
            err.message =
                "occurrences are not stored: the unique index \"transactions_subscription_occurrence\" is "
                "missing (see the migration's log): " +
                err.message;
            return err;
        }
        if (err) {
            if (transactionLost(err)) return err;
            continue;
        }
        if (inserted) inserted_.fetch_add(1, std::memory_order_relaxed);
        models::Subscription key;
        key.Id = s.Id;
        pg::Error ue = model(tx, key).set("? = ?", Ident{"last_transaction_date"}, d).wherePK().updateSet().error;
        if (transactionLost(ue)) return ue;
    }
    return {};
}

pg::Error SubscriptionService::LockForCatchUp(pg::Transaction& tx, const models::Auth& caller,
                                              const std::string& walletId) const {
    std::vector<models::Subscription> rows;
    auto q = model(tx, rows).relation("Wallet._").where("wallet.? = ?", Ident{"user_id"}, caller.Id);
    ofWallet(q, walletId);
    return q.order("subscriptions.id").forUpdate().select();
}

pg::Error SubscriptionService::CatchUp(pg::Transaction& tx, const models::Auth& caller,
                                       const std::string& walletId) const {
    // Deciding what is due takes no lock: once nothing is due, concurrent
    // reads of one user run side by side. The locks are taken only when
    // something is to be stored; SubToTrans then re-reads each row under its
    // lock, so what a concurrent catch-up stored meanwhile is not stored again.
    // With its type joined, HasNew can tell; without, it answers yes.
    std::vector<models::Subscription> subs;
    auto q = model(tx, subs)
                 .relation("Wallet._")
                 .where("wallet.? = ?", Ident{"user_id"}, caller.Id)
                 .relation("SubscriptionType");
    ofWallet(q, walletId);
    if (pg::Error err = q.select()) return err;
    bool locked = false;
    for (auto& s : subs) {
        if (!models::HasNew(s, clock_)) continue;
        if (!locked) {
            if (pg::Error err = LockForCatchUp(tx, caller, walletId)) return err;
            locked = true;
        }
        if (pg::Error err = SubToTrans(s, tx)) return err;
    }
    return {};
}

}  // namespace services
