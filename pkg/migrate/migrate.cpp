#include "pkg/migrate/migrate.hpp"

#include "pkg/platform/log/log.hpp"

namespace migrate {
namespace {
// Key of the advisory lock that serialises migration runs database-wide.
constexpr const char* kLockKey = "7301190001";
}  // namespace

const std::vector<Migration>& List() {
    static const std::vector<Migration> list{
        {"001",
         {&CreateTableApi, &CreateTableUsers, &CreateTableWallets, &CreateTableTransactionTypes,
          &CreateTableSubscriptionTypes, &CreateTableSubscriptions, &CreateTableTransactions,
          &CreateTableIdempotencyKeys, &CreateTableImportExternalIds, &CreateTableLoginCounts}},
        {"002", {&PopulateSubscriptionTypes, &PopulateTransactionTypes}},
    };
    return list;
}

void Start(platform::pg::Pool& db, std::string_view version) {
    // The steps run on the pool outside any transaction; a separate
    // transaction only holds the lock until the run is over. When the lock
    // cannot be had (the database is down) the steps run anyway and report
    // their own failures.
    auto [lock, err] = db.begin();
    if (lock) {
        // Without the lock two runs could both seed a code: say so.
        if (auto taken = lock->exec({std::string("SELECT pg_advisory_xact_lock(") + kLockKey + ")", {}}).error) {
            platform::log::LogLine("Error taking the migration lock: " + taken.message);
            lock.reset();
        }
    }
    for (const auto& m : List()) {
        if (!version.empty() && version != m.Version) continue;
        for (Step step : m.Migrations) static_cast<void>(step(db));
    }
    if (lock) static_cast<void>(lock->commit());
}

}  // namespace migrate
