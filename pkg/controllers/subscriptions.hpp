#pragma once
// The subscription routes (/v1/subscription): create, edit, read, list and end.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptions.hpp"

namespace controllers {

// Registers the subscription routes on the (guarded) subscription group,
// ending under its "/end" child group, its writes through `keyed`.
void RegisterSubscriptionRoutes(const services::SubscriptionService& service, platform::http::RouterGroup& group,
                                Keyed& keyed);

}  // namespace controllers
