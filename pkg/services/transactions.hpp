#pragma once
// Transactions: money movements booked into the caller's wallets, entered by
// hand here or stored by the subscription catch-up. Every operation acts on
// the transactions of the caller's wallets only; another user's transaction
// behaves exactly like one that does not exist. A write naming a
// transaction, a wallet or a type that is not the caller's or does not
// exist is refused (404202, 404201, 400202) and stores nothing. Another
// refusal that comes of the request (a row the schema refuses, a record not
// found on a read, a listing parameter the database refuses) is answered
// with the record as built or as read, or an empty page; a failure of the
// database itself (connection, server, commit) answers 503001, so a success
// always means committed. The writes take a Handover (null: they commit themselves): their
// transaction is then left there for the caller to add to and commit.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/streams.hpp"

namespace services {

class SubscriptionService;
struct Handover;

class TransactionService {
public:
    // `subscriptions` catches subscriptions up before a list.
    TransactionService(platform::pg::Pool& db, const SubscriptionService& subscriptions,
                       const platform::clock::Clock& clock)
        : db_(db), subscriptions_(subscriptions), clock_(clock) {}

    // Stores the transaction (a missing date is now) and answers it as
    // built; 404201 when body.WalletID is not one of the caller's wallets,
    // 400202 when a type id that is not empty names no type.
    models::Outcome<models::Transaction> New(const models::Auth& caller, const models::NewTransactionBody& body,
                                             Handover* within) const;
    // Catches up the caller's subscriptions (of one wallet when walletId is
    // not empty), then one page of the caller's transactions, each with its
    // wallet, written to `emit` (see StreamListing); answers the refusal
    // when nothing went out.
    models::Outcome<void> GetAll(const models::Auth& caller, const std::string& walletId, models::Params params,
                                 const EmitPiece& emit) const;
    // Writes the non-zero fields of the body to the caller's transaction
    // `id` (404202 otherwise); a new wallet must be the caller's too
    // (404201), a new type must exist (400202). Answers the record as
    // built from the request; 409201 when it would move an occurrence onto
    // the date of another occurrence of its subscription.
    models::Outcome<models::Transaction> Edit(const models::Auth& caller, const models::TransactionEdit& body,
                                              const std::string& id, Handover* within) const;
    // The caller's transaction `id` with the relations named in `embed`; a
    // record holding only the id when none is read.
    models::Outcome<models::Transaction> Get(const models::Auth& caller, const std::string& id,
                                             const std::string& embed) const;

private:
    platform::pg::Pool& db_;
    const SubscriptionService& subscriptions_;
    const platform::clock::Clock& clock_;
};

}  // namespace services
