#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableTransactions(platform::pg::Pool& db) {
    auto err = detail::createTable<models::Transaction>(db, {.ifNotExists = false, .foreignKeys = true});
    // One stored row per subscription occurrence, whatever catch-ups run at
    // the same moment: the occurrence insert's ON CONFLICT DO NOTHING relies
    // on this index. Also made when the table already existed, and quietly:
    // the step's output stays what it always was.
    db.exec({"CREATE UNIQUE INDEX IF NOT EXISTS \"transactions_subscription_occurrence\" ON \"transactions\" "
             "(\"subscription_id\", \"transaction_date\")",
             {}});
    // Lists, counts and the header read the caller's transactions through
    // their wallets; the list pages them newest first.
    detail::ensureIndex(db, "transactions_wallet_id_date_created", "transactions",
                        "\"wallet_id\", \"date_created\"");
    // The header's sums read only these columns of a wallet's rows: with
    // them in the index the sums are an index-only scan. Keyed on the wallet
    // alone, so a wallet's entries stay in the order of their rows in the
    // table (ties are kept in row order), the order a scan of the table
    // gives them and the order their single-precision sums are taken in.
    detail::ensureIndex(db, "transactions_wallet_id_sums", "transactions", "\"wallet_id\"",
                        "\"transaction_type_id\", \"transaction_date\", \"amount\"");
    return err;
}

}  // namespace migrate
