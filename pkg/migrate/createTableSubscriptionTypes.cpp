/*
 * Creates the SubscriptionType table with ifNotExists off, so an existing table gives a logged
 * error.
 */
#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableSubscriptionTypes(platform::pg::Pool& db) {
    return detail::createTable<models::SubscriptionType>(db, {.ifNotExists = false, .foreignKeys = true});
}

}  // namespace migrate
