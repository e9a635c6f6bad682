#pragma once
// POST /v1/subscription, PUT /v1/subscription/:id, GET /v1/subscription/:id,
// GET /v1/subscription, PUT /v1/subscription/end/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptions.hpp"

namespace controllers {

// Registers the five routes on the (guarded) subscription group, the last
// one under its "/end" child group.
void RegisterSubscriptionRoutes(const services::SubscriptionService& service, platform::http::RouterGroup& group);

}  // namespace controllers
