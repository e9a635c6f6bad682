#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableSubscriptions(platform::pg::Pool& db) {
    return detail::createTable<models::Subscription>(db, {.ifNotExists = false, .foreignKeys = true});
}

}  // namespace migrate
