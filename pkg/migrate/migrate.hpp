#pragma once
// The numbered schema and seed steps and their runner. Version "001"
// creates the seven tables, "002" seeds the two type catalogues. Progress
// goes to standard output, failures to the process log; nothing is returned
// to the caller.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/pg/pg.hpp"

namespace migrate {

using Step = platform::pg::Error (*)(platform::pg::Pool& db);

struct Migration {
    std::string Version;
    std::vector<Step> Migrations;
};

// The fixed list, in order.
const std::vector<Migration>& List();

// Runs every version whose text equals `version` exactly, or all of them
// when it is empty. A step's error does not stop the steps after it.
// Concurrent runs (in this process or another on the same database) are
// serialised, so two at once cannot both seed a code.
void Start(platform::pg::Pool& db, std::string_view version);

platform::pg::Error CreateTableApi(platform::pg::Pool& db);
platform::pg::Error CreateTableUsers(platform::pg::Pool& db);
platform::pg::Error CreateTableWallets(platform::pg::Pool& db);
platform::pg::Error CreateTableTransactionTypes(platform::pg::Pool& db);
platform::pg::Error CreateTableSubscriptionTypes(platform::pg::Pool& db);
platform::pg::Error CreateTableSubscriptions(platform::pg::Pool& db);
platform::pg::Error CreateTableTransactions(platform::pg::Pool& db);
platform::pg::Error PopulateSubscriptionTypes(platform::pg::Pool& db);
platform::pg::Error PopulateTransactionTypes(platform::pg::Pool& db);
// Quiet steps of the routes beside the service proper.
platform::pg::Error CreateTableIdempotencyKeys(platform::pg::Pool& db);
platform::pg::Error CreateTableImportExternalIds(platform::pg::Pool& db);
platform::pg::Error CreateTableLoginCounts(platform::pg::Pool& db);

}  // namespace migrate
