#include <string>

#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {
namespace {

// The occurrences stored more than once, which keep the unique index from
// being built (the most a log should carry).
const char* const kDuplicateOccurrencesSql =
    "SELECT \"subscription_id\", \"transaction_date\", count(*) FROM \"transactions\" "
    "WHERE \"subscription_id\" IS NOT NULL GROUP BY 1, 2 HAVING count(*) > 1 ORDER BY 1, 2 LIMIT 100";

// Says which rows stand in the way of the occurrence index, so that an
// operator can remove the extra copies and migrate again.
void logDuplicateOccurrences(platform::pg::Pool& db) {
    auto found = db.exec({kDuplicateOccurrencesSql, {}});
    if (found.error) return;
    for (int i = 0; i < found.result.rows(); ++i)
        platform::log::LogLine("Occurrence stored more than once: subscription \"" +
                               std::string(found.result.get(i, 0)) + "\" at " + std::string(found.result.get(i, 1)) +
                               " (" + std::string(found.result.get(i, 2)) + " rows)");
}

}  // namespace

platform::pg::Error CreateTableTransactions(platform::pg::Pool& db) {
    auto err = detail::createTable<models::Transaction>(db, {.ifNotExists = false, .foreignKeys = true});
    // One stored row per subscription occurrence, whatever catch-ups run at
    // the same moment: the occurrence insert's conflict clause names these
    // columns, so without the index the catch-up stores nothing rather than
    // a second copy. Also made when the table already existed.
    auto unique = detail::ensureIndex(db, "transactions_subscription_occurrence", "transactions",
                                      "\"subscription_id\", \"transaction_date\"", {.unique = true, .include = {}});
    if (unique.is(platform::pg::sqlstate::kUniqueViolation)) logDuplicateOccurrences(db);
    // Lists, counts and the header read the caller's transactions through
    // their wallets; the list pages them newest first.
    auto plain = detail::ensureIndex(db, "transactions_wallet_id_date_created", "transactions",
                                     "\"wallet_id\", \"date_created\"");
    // Every column the header's sums read of a wallet's rows, for an
    // index-only scan of them. The sums now take the rows by a bitmap scan
    // (of either index: it visits the rows in table order whatever order an
    // index keeps), which measured faster; nothing depends on this index's
    // order.
    auto sums =
        detail::ensureIndex(db, "transactions_wallet_id_sums", "transactions", "\"wallet_id\"",
                            {.unique = false, .include = "\"transaction_type_id\", \"transaction_date\", \"amount\""});
    if (err) return err;
    if (unique) return unique;
    return plain ? plain : sums;
}

}  // namespace migrate
