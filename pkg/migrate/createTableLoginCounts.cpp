#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

// The counts of failed logins and of registrations that throttle them, one
// row per scope ("pair": an account and a client address, "account",
// "address", "register": a client address), shared by every process.
// `expires_at` is when a row stops mattering; each login attempt removes a
// few expired rows through its index.
platform::pg::Error CreateTableLoginCounts(platform::pg::Pool& db) {
    auto err = detail::createSideTable(
        db, "login_counts",
        "\"scope\" text NOT NULL, \"account\" text NOT NULL, \"address\" text NOT NULL, "
        "\"failures\" integer NOT NULL, \"window_start\" timestamptz NOT NULL, "
        "\"lockouts\" integer NOT NULL DEFAULT 0, \"blocked_until\" timestamptz, \"locked_at\" timestamptz, "
        "\"succeeded_at\" timestamptz, \"expires_at\" timestamptz NOT NULL, "
        "PRIMARY KEY (\"scope\", \"account\", \"address\")");
    auto expiry = detail::ensureIndex(db, "login_counts_expires_at", "login_counts", "\"expires_at\"");
    return err ? err : expiry;
}

}  // namespace migrate
