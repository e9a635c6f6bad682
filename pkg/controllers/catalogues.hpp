#pragma once
// The routes of the two type catalogues (/v1/transaction-type,
// /v1/subscription-type), handled alike: add an entry, list them all.
// Any signed-in user may add, and every user sees every entry, so neither
// handler looks at the caller.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptionTypes.hpp"
#include "pkg/services/transactionTypes.hpp"

namespace controllers {

// Register the catalogue routes on the (guarded) catalogue group.
void RegisterTransactionTypeRoutes(const services::TransactionTypeService& service, platform::http::RouterGroup& group);
void RegisterSubscriptionTypeRoutes(const services::SubscriptionTypeService& service,
                                    platform::http::RouterGroup& group);

}  // namespace controllers
