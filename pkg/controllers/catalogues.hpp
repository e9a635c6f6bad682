#pragma once
// The routes of the two type catalogues (/v1/transaction-type,
// /v1/subscription-type), handled alike: add an entry, list them all.
// Any signed-in user may add, and every user sees every entry, so neither
// handler looks at the caller.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptionTypes.hpp"
#include "pkg/services/transactionTypes.hpp"

namespace controllers {

// The operations of the catalogue routes, which run behind the bearer
// guard. `service` must outlive serving.
platform::http::Handler NewTransactionType(const services::TransactionTypeService& service);
platform::http::Handler ListTransactionTypes(const services::TransactionTypeService& service);
platform::http::Handler NewSubscriptionType(const services::SubscriptionTypeService& service);
platform::http::Handler ListSubscriptionTypes(const services::SubscriptionTypeService& service);

}  // namespace controllers
