#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableWallets(platform::pg::Pool& db) {
    auto err = detail::createTable<models::Wallet>(db, {.ifNotExists = false, .foreignKeys = true});
    // Every request finds the caller's wallets by owner; the wallet list
    // pages them newest first.
    auto index = detail::ensureIndex(db, "wallets_user_id_date_created", "wallets", "\"user_id\", \"date_created\"");
    return err ? err : index;
}

}  // namespace migrate
