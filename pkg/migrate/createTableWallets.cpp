#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableWallets(platform::pg::Pool& db) {
    return detail::createTable<models::Wallet>(db, {.ifNotExists = false, .foreignKeys = true});
}

}  // namespace migrate
