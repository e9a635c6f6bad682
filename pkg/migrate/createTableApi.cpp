/*
 * Creates the table mapped for ApiModel when it is missing, without foreign keys.
 */
#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableApi(platform::pg::Pool& db) {
    return detail::createTable<models::ApiModel>(db, {.ifNotExists = true, .foreignKeys = false});
}

}  // namespace migrate
