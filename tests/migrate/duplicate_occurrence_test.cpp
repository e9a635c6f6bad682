// A database that already holds an occurrence stored twice, migrated: the
// unique index that keeps occurrences single cannot be built, the
// migration says which rows stand in its way and still answers as
// specified, and until the index exists no catch-up stores anything.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "faults/fixture.hpp"

namespace {

using faults::answer;

TEST(Migrate, ADuplicateOccurrenceKeepsTheIndexOutAndTheCatchUpFromStoring) {
    REQUIRE_TEST_DATABASE();
    auto s = faults::Service::start("migrate_duplicate");
    auto auth = s.user("owner");
    s.wallet("owner", "w1");
    const std::string start = faults::utc(static_cast<int64_t>(::time(nullptr)) - 3 * 86400 - 600);
    s.sql("DROP INDEX \"transactions_subscription_occurrence\"");
    s.sql(
        "INSERT INTO subscriptions (id, date_created, date_updated, start_date, \"hasEnd\", subscription_type_id, "
        "custom_range, wallet_id, amount) VALUES ('daily-sub', now(), now(), '" +
        start + "', false, '" + s.subscriptionType.at("daily") + "', 1, 'w1', 3)");
    for (const char* id : {"copy-1", "copy-2"})
        s.sql(std::string("INSERT INTO transactions (id, date_created, date_updated, wallet_id, amount, "
                          "transaction_date, subscription_id) VALUES ('") +
              id + "', now(), now(), 'w1', 3, '" + start + "', 'daily-sub')");

    const std::string migrate = "{\"secretCode\":" + harness::jsonQuote(harness::kSecretCode) + "}";
    EXPECT_EQ(answer(s.api.request("POST", "/v1/api/migrate", migrate)), R"(200 {"message":""})");
    const std::string log = s.api.process->stderrText();
    EXPECT_NE(log.find("Error creating index \"transactions_subscription_occurrence\": "), std::string::npos) << log;
    const std::string stored = s.sql("SELECT transaction_date::text FROM transactions WHERE id = 'copy-1'").at(0, 0);
    EXPECT_NE(log.find("Occurrence stored more than once: subscription \"daily-sub\" at " + stored + " (2 rows)"),
              std::string::npos)
        << log;
    EXPECT_EQ(s.count("SELECT count(*) FROM pg_indexes WHERE indexname = 'transactions_subscription_occurrence'"), 0);

    // Three occurrences are due and missing; without the index none is
    // stored, every read that would store them says the database failed,
    // and the log says why.
    for (const char* path :
         {"/v1/subscription", "/v1/transaction", "/v1/wallet/wallet-header", "/v1/subscription/daily-sub"})
        EXPECT_EQ(answer(s.call("GET", path, auth)),
                  R"(503 {"errorCode":"503001","message":"Database unavailable","statusCode":503})")
            << path;
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), 2);
    EXPECT_NE(s.api.process->stderrText().find("the unique index \"transactions_subscription_occurrence\" is missing"),
              std::string::npos);
    // Reads with nothing to store still answer.
    EXPECT_EQ(s.call("GET", "/v1/wallet", auth).status, 200);

    // Once the extra copy is gone, the next migration builds the index and
    // the catch-up stores what is missing, once.
    s.sql("DELETE FROM transactions WHERE id = 'copy-2'");
    EXPECT_EQ(answer(s.api.request("POST", "/v1/api/migrate", migrate)), R"(200 {"message":""})");
    EXPECT_EQ(s.count("SELECT count(*) FROM pg_indexes WHERE indexname = 'transactions_subscription_occurrence'"), 1);
    EXPECT_EQ(s.call("GET", "/v1/subscription", auth).status, 200);
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions WHERE subscription_id = 'daily-sub'"), 4);
    EXPECT_EQ(s.count("SELECT count(DISTINCT transaction_date) FROM transactions WHERE subscription_id = 'daily-sub'"),
              4);
}

}  // namespace
