/*
 * Binds the shared catalogue controller template to the subscription type service and declares the
 * function that builds it from a service and a route group.
 */
#pragma once
// POST /v1/subscription-type and GET /v1/subscription-type.
#include "pkg/controllers/catalogues.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/subscriptionTypes.hpp"

namespace controllers {

using SubscriptionTypeController = CatalogueController<services::SubscriptionTypeService>;

SubscriptionTypeController NewSubscriptionTypeController(const services::SubscriptionTypeService& service,
                                                         platform::http::RouterGroup& group);

}  // namespace controllers
