/*
 * Compiles the catalogue service for subscription types once.
 */
#include "pkg/services/subscriptionTypes.hpp"

namespace services {

// The header's extern template makes other files link against this.
template class CatalogueService<models::SubscriptionType, models::NewSubscriptionTypeBody>;

}  // namespace services
