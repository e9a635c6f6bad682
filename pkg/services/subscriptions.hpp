#pragma once
// Recurring subscriptions: the five operations of the resource, and the
// catch-up that stores every occurrence that has fallen due as an ordinary
// transaction pointing back to its subscription. Nothing runs in the
// background: reads of subscriptions, transactions and balances catch up
// first, inside their own database transaction.
//
// Every operation acts on the caller's subscriptions only (those whose
// wallet the caller owns); another user's subscription behaves exactly like
// one that does not exist. A write naming a subscription, a wallet or a type
// that is not the caller's or does not exist is refused (404203, 404201,
// 400202, 400203) and stores nothing. Another refusal that comes of the
// request (a row the schema refuses, a record not found on a read, a
// listing parameter the database refuses) is answered with the record as
// built or as read, or an empty page, and nothing of the request is kept; a
// failure of the database itself (connection, server, commit) answers
// 503001, so a success always means committed. The writes take a Handover
// (null: they commit themselves): their transaction is then left there for the caller to add to
// and commit.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/streams.hpp"

namespace services {

struct Handover;

// The custom range of a request: the text as a base-10 whole number (an
// optional sign, then digits). Absent, empty, zero, negative, out of range
// or not a whole number (1.5) gives 1: the step count must be at least 1.
int64_t ConvertCustomRange(std::string_view text);

class SubscriptionService {
public:
    // `places` bounds the lists that keep a connection while their reader
    // takes them (the transactions' lists too).
    SubscriptionService(platform::pg::Pool& db, const platform::clock::Clock& clock, StreamPlaces& places)
        : db_(db), clock_(clock), places_(places) {}

    // Stores the subscription and its due occurrences at once, and answers
    // the record as built (with the subscription type the catch-up loaded);
    // 404201 when body.WalletID is not one of the caller's wallets, 400202 /
    // 400203 when a type id that is not empty names no type.
    models::Outcome<models::Subscription> New(const models::Auth& caller, const models::NewSubscriptionBody& body,
                                              Handover* within) const;
    // The caller's subscription `id` with the relations named in `embed`,
    // caught up; a record holding only the id when none is read.
    models::Outcome<models::Subscription> Get(const models::Auth& caller, const std::string& id,
                                              const std::string& embed) const;
    // Catches up the caller's subscriptions (of one wallet when walletId is
    // not empty), then writes one page of them, each with its wallet, to
    // `emit` (see StreamListing); answers the refusal when nothing went out.
    models::Outcome<void> GetAll(const models::Auth& caller, const std::string& walletId, models::Params params,
                                 const EmitPiece& emit) const;
    // Writes the non-zero fields of the body (description, end date, hasEnd
    // when true, wallet id, amount) to the caller's subscription `id`
    // (404203 otherwise); a new wallet must be the caller's too (404201).
    // Answers the record as built.
    models::Outcome<models::Subscription> Edit(const models::Auth& caller, const models::SubscriptionEdit& body,
                                               const std::string& id, Handover* within) const;
    // Ends the caller's subscription `id` now (404203 when it is not the
    // caller's). Answers the record as built.
    models::Outcome<models::Subscription> End(const models::Auth& caller, const std::string& id,
                                              Handover* within) const;

    // Stores the due occurrences of `s` through the caller's open `tx` and
    // moves the stored last_transaction_date along; attaches the
    // subscription type to `s` when it was not loaded. `s`'s own
    // LastTransactionDate is left as it was.
    //
    // The subscription's row stays locked until `tx` ends, so catch-ups of
    // the same subscription that run at the same moment (in this process or
    // another) take turns: the later one sees what the earlier stored.
    //
    // Returns the failure after which `tx` can store nothing more (the
    // server refused a statement, or the connection broke), or none; the
    // caller tells whose fault it was. Without the unique index on
    // (subscription_id, transaction_date) nothing is stored and the
    // failure is the database's (invalid column reference).
    [[nodiscard]] platform::pg::Error SubToTrans(models::Subscription& s, platform::pg::Transaction& tx) const;

    // Locks the caller's subscriptions (of one wallet when walletId is not
    // empty) until `tx` ends, in key order. Callers that catch up several
    // subscriptions take these locks before storing the first occurrence, so
    // that two of them never hold one lock each while waiting for the
    // other's; callers with nothing due take none.
    platform::pg::Error LockForCatchUp(platform::pg::Transaction& tx, const models::Auth& caller,
                                       const std::string& walletId) const;

    // The catch-up before a list: reads the caller's subscriptions with
    // their types (of one wallet when walletId is not empty) and runs
    // HasNew / SubToTrans on each in the order read. The locks of
    // LockForCatchUp are taken only when one of them is due, so reads with
    // nothing to store never wait for one another. Returns the error of the
    // read, of the locking or of a catch-up that lost the transaction, so
    // that the caller can tell an unreachable database apart.
    platform::pg::Error CatchUp(platform::pg::Transaction& tx, const models::Auth& caller,
                                const std::string& walletId) const;

    // The list of subscriptions and of transactions: in one transaction,
    // CatchUp and then one page of the caller's records (T is Subscription
    // or Transaction), each with its wallet, of one wallet when walletId is
    // not empty (compared with `walletColumn`, qualified). A sort or page the
    // database refuses is answered as an empty page, and then what the
    // catch-up stored is not kept; 503001 when the database fails, also on
    // the commit.
    template <class T>
    models::Outcome<void> ListCaughtUp(const models::Auth& caller, const std::string& walletId,
                                       std::string_view walletColumn, models::Params params,
                                       const EmitPiece& emit) const;

    // Occurrences the catch-ups of this process have inserted, for the
    // metrics (a transaction that later failed kept none of its own).
    uint64_t OccurrencesInserted() const { return inserted_.load(std::memory_order_relaxed); }

private:
    platform::pg::Pool& db_;
    const platform::clock::Clock& clock_;
    StreamPlaces& places_;
    mutable std::atomic<uint64_t> inserted_{0};
};

}  // namespace services
