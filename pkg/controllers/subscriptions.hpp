#pragma once
// The subscription routes (/v1/subscription): create, edit, read, list and end.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptions.hpp"

namespace controllers {

// The operations of the subscription routes, which run behind the bearer
// guard; the writes (ending one included) are keyed. `service` must outlive
// serving.
KeyedWrite NewSubscription(const services::SubscriptionService& service);
KeyedWrite EditSubscription(const services::SubscriptionService& service);
platform::http::Handler GetSubscription(const services::SubscriptionService& service);
platform::http::Handler ListSubscriptions(const services::SubscriptionService& service);
KeyedWrite EndSubscription(const services::SubscriptionService& service);

}  // namespace controllers
