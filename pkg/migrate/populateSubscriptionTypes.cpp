/*
 * Seeds the four subscription type codes; populate looks each up by code, so reruns add only
 * missing ones.
 */
#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error PopulateSubscriptionTypes(platform::pg::Pool& db) {
    return detail::populate<models::SubscriptionType>(
        db, {{"Daily", "daily"}, {"Weekly", "weekly"}, {"Monthly", "monthly"}, {"Yearly", "yearly"}});
}

}  // namespace migrate
