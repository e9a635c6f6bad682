#pragma once
// The subscription type catalogue: how often a subscription repeats.
#include "pkg/models/entities.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/services/catalogues.hpp"

namespace services {

using SubscriptionTypeService = CatalogueService<models::SubscriptionType, models::NewSubscriptionTypeBody>;
extern template class CatalogueService<models::SubscriptionType, models::NewSubscriptionTypeBody>;

}  // namespace services
