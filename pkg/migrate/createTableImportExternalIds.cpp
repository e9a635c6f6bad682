#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

// The external ids a CSV import has stored per wallet, so that importing a
// file again skips its rows. A side table, so that the transactions table
// keeps its columns; made quietly, like the indexes.
platform::pg::Error CreateTableImportExternalIds(platform::pg::Pool& db) {
    return detail::createSideTable(
        db, "import_external_ids",
        "\"wallet_id\" text NOT NULL, \"external_id\" text NOT NULL, \"transaction_id\" text NOT NULL, "
        "PRIMARY KEY (\"wallet_id\", \"external_id\")");
}

}  // namespace migrate
