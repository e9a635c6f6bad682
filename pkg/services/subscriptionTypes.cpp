#include "pkg/services/subscriptionTypes.hpp"

namespace services {

template struct CatalogueService<models::SubscriptionType, models::NewSubscriptionTypeBody>;

}  // namespace services
