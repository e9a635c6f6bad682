/*
 * Creates the TransactionType table; with ifNotExists off, a rerun logs an error.
 */
#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableTransactionTypes(platform::pg::Pool& db) {
    return detail::createTable<models::TransactionType>(db, {.ifNotExists = false, .foreignKeys = true});
}

}  // namespace migrate
