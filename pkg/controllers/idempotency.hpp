#pragma once
// The Idempotency-Key stage of the write routes. It sits in the route's
// group, after the bearer guard: requests without the header, and routes
// other than the writes (the seven of the ledger and the import), pass on
// untouched. A request with a key is answered here: its stored answer when
// it is a repeat, otherwise the operation's own answer, stored in the
// operation's transaction.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"
#include "pkg/services/idempotency.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/transactions.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// The services the writes and their stored answers use; the import is
// keyed where `csvTransfer` is set.
struct KeyedWrites {
    const services::IdempotencyService& keys;
    const services::WalletService& wallets;
    const services::TransactionService& transactions;
    const services::SubscriptionService& subscriptions;
    const services::CsvTransferService* csvTransfer = nullptr;
};

// The stage; `engine` tells which route matched. Both must outlive serving.
platform::http::Handler IdempotencyStage(KeyedWrites writes, const platform::http::Engine& engine);

// The bearer guard and then `stage`, as one entry of the group's list, so
// that the routes keep their stage lists as they are.
platform::http::Handler GuardThen(platform::http::Handler guard, platform::http::Handler stage);

}  // namespace controllers
