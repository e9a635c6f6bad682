/*
 * Forwards to the shared catalogue constructor, fixing the service type and the name
 * "SubscriptionTypeController" for this catalogue.
 */
#include "pkg/controllers/subscriptionTypes.hpp"

namespace controllers {

SubscriptionTypeController NewSubscriptionTypeController(const services::SubscriptionTypeService& service,
                                                         platform::http::RouterGroup& group) {
    return NewCatalogueController(service, group, "SubscriptionTypeController");
}

}  // namespace controllers
