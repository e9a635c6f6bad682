#pragma once
// The Idempotency-Key stage of the write routes. It sits in the route's
// group, after the bearer guard: requests without the header, and routes
// other than the seven writes, pass on untouched. A request with a key is
// answered here: its stored answer when it is a repeat, otherwise the
// operation's own answer, stored in the operation's transaction.
#include <memory>

#include "pkg/platform/http/http.hpp"
#include "pkg/services/idempotency.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/transactions.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

struct IdempotencyController {
    const services::IdempotencyService* Keys = nullptr;
    const services::WalletService* Wallets = nullptr;
    const services::TransactionService* Transactions = nullptr;
    const services::SubscriptionService* Subscriptions = nullptr;
    const platform::http::Engine* Engine = nullptr;  // tells which route matched

    void Stage(platform::http::Context& ctx) const;
};

// The bearer guard and then the stage, as one entry of the group's list, so
// that the routes keep their stage lists as they are. `keys` is filled in
// once the services exist.
platform::http::Handler GuardThenKey(platform::http::Handler guard, std::shared_ptr<const IdempotencyController> keys);

}  // namespace controllers
