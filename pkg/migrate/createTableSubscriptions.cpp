#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableSubscriptions(platform::pg::Pool& db) {
    auto err = detail::createTable<models::Subscription>(db, {.ifNotExists = false, .foreignKeys = true});
    // The caller's subscriptions are read through their wallets, on every
    // list and header; the list pages them newest first.
    auto index = detail::ensureIndex(db, "subscriptions_wallet_id_date_created", "subscriptions",
                                     "\"wallet_id\", \"date_created\"");
    return err ? err : index;
}

}  // namespace migrate
