/*
 * Seeds the gain and expense codes, leaving rows already stored under them alone.
 */
#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error PopulateTransactionTypes(platform::pg::Pool& db) {
    return detail::populate<models::TransactionType>(db, {{"Gain", "gain"}, {"Expense", "expense"}});
}

}  // namespace migrate
