#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

// The stored answers of requests with an Idempotency-Key, one per caller
// and key. Made quietly, like the indexes: the migration's output stays what
// it always was. The rows expire after 24 hours; the bounded removal of
// expired rows, whoever stored them, finds the oldest through the index on
// their creation time.
platform::pg::Error CreateTableIdempotencyKeys(platform::pg::Pool& db) {
    auto err = detail::createSideTable(
        db, "idempotency_keys",
        "\"user_id\" text NOT NULL, \"key\" text NOT NULL, \"fingerprint\" text NOT NULL, "
        "\"status\" integer NOT NULL, \"content_type\" text NOT NULL, \"body\" text NOT NULL, "
        "\"created_at\" timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (\"user_id\", \"key\")");
    auto created = detail::ensureIndex(db, "idempotency_keys_created_at", "idempotency_keys", "\"created_at\"");
    return err ? err : created;
}

}  // namespace migrate
