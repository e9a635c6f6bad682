#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableUsers(platform::pg::Pool& db) {
    return detail::createTable<models::User>(db, {.ifNotExists = true, .foreignKeys = false});
}

}  // namespace migrate
