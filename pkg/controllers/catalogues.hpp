#pragma once
// POST and GET on /v1/transaction-type and /v1/subscription-type: the two
// type catalogues, handled alike. POST adds an entry, GET lists them all.
// Any signed-in user may add, and every user sees every entry, so neither
// handler looks at the caller.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptionTypes.hpp"
#include "pkg/services/transactionTypes.hpp"

namespace controllers {

// Register New and GetAll on the (guarded) catalogue group.
void RegisterTransactionTypeRoutes(const services::TransactionTypeService& service,
                                   platform::http::RouterGroup& group);
void RegisterSubscriptionTypeRoutes(const services::SubscriptionTypeService& service,
                                    platform::http::RouterGroup& group);

}  // namespace controllers
