#pragma once
// POST /v1/subscription, PUT /v1/subscription/:id, GET /v1/subscription/:id,
// GET /v1/subscription, PUT /v1/subscription/end/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptions.hpp"

namespace controllers {

struct SubscriptionController {
    const services::SubscriptionService* SubscriptionService = nullptr;

    void New(platform::http::Context& ctx) const;
    void Edit(platform::http::Context& ctx) const;
    void Get(platform::http::Context& ctx) const;
    void GetAll(platform::http::Context& ctx) const;
    void End(platform::http::Context& ctx) const;
};

// Registers the five routes on the (guarded) subscription group, the last
// one under its "/end" child group.
SubscriptionController NewSubscriptionController(const services::SubscriptionService& service,
                                                 platform::http::RouterGroup& group);

}  // namespace controllers
