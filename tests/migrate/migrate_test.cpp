// The migration endpoint over HTTP, on a fresh database each: its output
// lines, repeated and out-of-order runs, the guard, concurrent runs.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "support/harness.hpp"

namespace {

using harness::RunningApi;

RunningApi start(const char* prefix) {
    harness::StartOptions o;
    // With the harness's own migration switched off, the first request a test sends is the first
    // run on its database, so output lines and errors can be counted from none.
    o.migrate = false;
    o.env["API_MODE"] = "release";
    return harness::startApi(prefix, o);
}

// Joins status and body so that one comparison covers both. A run whose statements failed still
// answers 200 with an empty message, so tests have to read the process output to learn what a run
// did.
std::string migrate(const RunningApi& api, std::string_view body) {
    auto r = api.request("POST", "/v1/api/migrate", body);
    return std::to_string(r.status) + " " + r.body;
}

std::string withCode(std::string_view version = "") {
    std::string body = "{\"secretCode\":" + harness::jsonQuote(harness::kSecretCode);
    if (!version.empty()) body += ",\"version\":" + harness::jsonQuote(version);
    return body + "}";
}

// Output lines after the start-up line, without the log prefix of stderr.
std::vector<std::string> lines(const std::string& text, bool log) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == "Successfully connected!") continue;
        // Date, time and the two spaces take 10 + 1 + 8 + 1 = 20 characters. A line of 20 or fewer
        // is kept whole, so unexpected short output still shows up in the result.
        if (log && l.size() > 20) l = l.substr(20);  // "YYYY/MM/DD HH:MM:SS "
        out.push_back(l);
    }
    return out;
}

size_t count(const std::vector<std::string>& v, std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : v) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The order is part of the check, since tests compare the whole vector and use entries 0 and 1 as
// the tables that report success again on a second run. idempotency_keys and login_counts have
// indexes in kIndexes but print no line, so they are absent here.
const std::vector<std::string> kCreated = {
    "Table \"api\" created successfully",
    "Table \"users\" created successfully",
    "Table \"wallets\" created successfully",
    "Table \"transactionTypes\" created successfully",
    "Table \"subscriptionTypes\" created successfully",
    "Table \"subscriptions\" created successfully",
    "Table \"transactions\" created successfully",
};

// Every index but the primary keys, as "table: definition".
const std::vector<std::string> kIndexes = {
    "idempotency_keys: CREATE INDEX idempotency_keys_created_at ON public.idempotency_keys USING btree (created_at)",
    "login_counts: CREATE INDEX login_counts_expires_at ON public.login_counts USING btree (expires_at)",
    "subscriptions: CREATE INDEX subscriptions_wallet_id_date_created ON public.subscriptions USING btree "
    "(wallet_id, date_created)",
    "transactions: CREATE INDEX transactions_wallet_id_date_created ON public.transactions USING btree "
    "(wallet_id, date_created)",
    "transactions: CREATE INDEX transactions_wallet_id_sums ON public.transactions USING btree (wallet_id) "
    "INCLUDE (transaction_type_id, transaction_date, amount)",
    "transactions: CREATE UNIQUE INDEX transactions_subscription_occurrence ON public.transactions USING btree "
    "(subscription_id, transaction_date)",
    "users: CREATE INDEX users_email ON public.users USING btree (email)",
    "users: CREATE INDEX users_username ON public.users USING btree (username)",
    "wallets: CREATE INDEX wallets_user_id_date_created ON public.wallets USING btree (user_id, date_created)",
};

// Returns the rows in the order of the joined text, so kIndexes has to be sorted the same way. A
// new index on a public table needs an entry there unless its name ends in _pkey.
std::vector<std::string> indexes(const RunningApi& api) {
    auto rows = harness::querySql(api.databaseURL,
                                  "SELECT tablename || ': ' || indexdef FROM pg_indexes WHERE schemaname = 'public' "
                                  "AND indexname NOT LIKE '%_pkey' ORDER BY 1");
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i, 0));
    return out;
}

}  // namespace

TEST(Migrate, EmptyVersionThenAgain) {
    REQUIRE_TEST_DATABASE();
    auto api = start("migrate_full");
    EXPECT_EQ(migrate(api, withCode()), R"(200 {"message":""})");

    auto out = lines(api.process->stdoutText(), false);
    std::vector<std::string> expected = kCreated;
    // Seeding follows table creation and prints one line per row, four subscription types before
    // two transaction types. That makes 7 + 4 + 2 = 13 expected lines.
    for (int i = 0; i < 4; ++i) expected.push_back("Row inserted successfully into \"subscriptionTypes\" table.");
    for (int i = 0; i < 2; ++i) expected.push_back("Row inserted successfully into \"transactionTypes\" table.");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(api.process->stderrText(), "");
    EXPECT_EQ(indexes(api), kIndexes);

    // A database migrated before the indexes existed gets them on the next
    // run, without a line of output of their own.
    for (const char* name : {"users_email", "wallets_user_id_date_created", "transactions_wallet_id_date_created",
                             "transactions_wallet_id_sums"})
        harness::querySql(api.databaseURL, std::string("DROP INDEX \"") + name + "\"");
    EXPECT_EQ(migrate(api, withCode()), R"(200 {"message":""})");
    EXPECT_EQ(indexes(api), kIndexes);
    // The text holds all output since the process started, so the second run's lines begin at
    // index 13. Only api and users report success again, which gives 15 lines and leaves no room
    // for a repeated seed.
    out = lines(api.process->stdoutText(), false);
    ASSERT_EQ(out.size(), expected.size() + 2);
    EXPECT_EQ(out[expected.size()], kCreated[0]);
    EXPECT_EQ(out[expected.size() + 1], kCreated[1]);
    auto errs = lines(api.process->stderrText(), true);
    ASSERT_EQ(errs.size(), 5u) << api.process->stderrText();
    const char* again[] = {"wallets", "transactionTypes", "subscriptionTypes", "subscriptions", "transactions"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(errs[i].rfind(std::string("Error creating table \"") + again[i] + "\": ", 0), 0u) << errs[i];

    // UNION ALL keeps duplicates, so six rows after two runs show that seeding did not repeat.
    // Sorting by type puts daily first and yearly last.
    auto seeds = harness::querySql(api.databaseURL,
                                   "SELECT name, type FROM \"subscriptionTypes\" UNION ALL "
                                   "SELECT name, type FROM \"transactionTypes\" ORDER BY 2");
    ASSERT_EQ(seeds.size(), 6u);
    EXPECT_EQ(seeds.at(0, 1), "daily");
    EXPECT_EQ(seeds.at(5, 1), "yearly");
}

TEST(Migrate, VersionsSelectExactly) {
    REQUIRE_TEST_DATABASE();
    auto api = start("migrate_versions");
    // Seeding before the tables exist: one error per catalogue, nothing else.
    EXPECT_EQ(migrate(api, withCode("002")), R"(200 {"message":""})");
    EXPECT_TRUE(lines(api.process->stdoutText(), false).empty());
    auto errs = lines(api.process->stderrText(), true);
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0].rfind("Error inserting row into \"subscriptionTypes\" table: ", 0), 0u) << errs[0];
    EXPECT_EQ(errs[1].rfind("Error inserting row into \"transactionTypes\" table: ", 0), 0u) << errs[1];

    // Three near misses of 001 and one unknown number. They are answered with 200 like a real run,
    // so the empty output checked below is what shows that no table was created or seeded.
    for (const char* none : {"1", "01", " 001", "003"})
        EXPECT_EQ(migrate(api, withCode(none)), R"(200 {"message":""})");
    EXPECT_TRUE(lines(api.process->stdoutText(), false).empty());

    EXPECT_EQ(migrate(api, withCode("001")), R"(200 {"message":""})");
    EXPECT_EQ(lines(api.process->stdoutText(), false), kCreated);

    // A code that exists under another name is left alone.
    harness::querySql(api.databaseURL,
                      "INSERT INTO \"subscriptionTypes\" (id, name, type) VALUES ('custom', 'Every month', 'monthly')");
    EXPECT_EQ(migrate(api, withCode("002")), R"(200 {"message":""})");
    auto rows = harness::querySql(api.databaseURL, "SELECT id, name FROM \"subscriptionTypes\" WHERE type = 'monthly'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(0, 1), "Every month");
    // The count spans the whole process: the first 002 run inserted nothing, and this one skips
    // monthly, leaving 3 subscription types and 2 transaction types.
    EXPECT_EQ(count(lines(api.process->stdoutText(), false), "Row inserted successfully"), 5u);
}

TEST(Migrate, GuardRefusals) {
    REQUIRE_TEST_DATABASE();
    auto api = start("migrate_guard");
    const std::string refused = R"(401 {"errorCode":"401101","message":"Invalid secret code","statusCode":401})";
    // The case that capitalises the first character needs a code that begins with a lower-case
    // letter. Otherwise toupper changes nothing, the body carries the right code and the answer is
    // not a refusal.
    const std::string code(harness::kSecretCode);
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {"", R"(400 {"error":"EOF"})"},
        {"null", refused},
        {"{}", refused},
        {"{\"secretCode\":" + harness::jsonQuote(code + " ") + "}", refused},
        {"{\"secretCode\":" + harness::jsonQuote(std::string(1, static_cast<char>(toupper(code[0]))) + code.substr(1)) +
             "}",
         refused},
    };
    // Of these bodies only the empty one is a decoding error. null and {} decode to a request
    // without a code and get the same 401 as a wrong one.
    for (const auto& c : cases) EXPECT_EQ(migrate(api, c.body), c.answer) << c.body;
    auto wrongType = api.request("POST", "/v1/api/migrate", R"({"secretCode":5})");
    EXPECT_EQ(wrongType.status, 400);
    EXPECT_TRUE(wrongType.json().HasMember("error"));
    // The guard decodes JSON whatever the content type says.
    auto asForm =
        api.request("POST", "/v1/api/migrate", withCode("9"), {{"Content-Type", "application/x-www-form-urlencoded"}});
    // Version 9 matches no migration, so 200 shows that the guard let the request through without
    // creating or seeding anything. The empty output below also covers the refused requests above.
    EXPECT_EQ(asForm.status, 200) << asForm.body;
    EXPECT_TRUE(lines(api.process->stdoutText(), false).empty());
}

TEST(Migrate, UnsetSecretCodeRefusesEverything) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions o;
    o.migrate = false;
    o.env["SECRET_CODE"] = "";
    auto api = harness::startApi("migrate_nocode", o);
    EXPECT_EQ(migrate(api, R"({"secretCode":""})"),
              R"(401 {"errorCode":"401101","message":"Invalid secret code","statusCode":401})");
}

TEST(Migrate, ConcurrentRunsSeedOnce) {
    REQUIRE_TEST_DATABASE();
    auto api = start("migrate_concurrent");
    // A second process on the same database races the first one.
    harness::Env env{
        {"DATABASE_URL", api.databaseURL}, {"SECRET_CODE", std::string(harness::kSecretCode)}, {"API_MODE", "release"}};
    // The two processes share the database but no memory, so this race cannot be settled by a lock
    // inside one of them. Both get the same secret, which lets withCode() serve for either.
    const int port2 = harness::freePort();
    env["PORT"] = std::to_string(port2);
    harness::ApiProcess second(env);
    ASSERT_TRUE(second.waitForPort(port2));

    std::vector<std::future<int>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            // Odd runs go to the second process and even ones to the first, four each. i is
            // captured by value because the loop changes it while the threads run.
            return harness::http(i % 2 ? port2 : api.port, "POST", "/v1/api/migrate", withCode()).status;
        }));
    for (auto& r : runs) EXPECT_EQ(r.get(), 200);
    auto rows = harness::querySql(api.databaseURL,
                                  "SELECT (SELECT count(*) FROM \"subscriptionTypes\") + "
                                  "(SELECT count(*) FROM \"transactionTypes\")");
    // Four subscription types plus two transaction types. A larger sum would mean that two runs
    // each found the same type missing and both inserted it.
    EXPECT_EQ(rows.at(0, 0), "6");
}

TEST(Migrate, LivenessWithoutDatabase) {
    const int port = harness::freePort();
    // No server is started on this port, so the database stays out of reach. The test therefore
    // needs no REQUIRE_TEST_DATABASE.
    const int closed = harness::freePort();
    harness::ApiProcess api({{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(closed) +
                                                  "/none?sslmode=disable&connect_timeout=1"},
                             {"PORT", std::to_string(port)},
                             {"API_MODE", "release"}});
    ASSERT_TRUE(api.waitForPort(port));
    auto r = harness::http(port, "GET", "/v1/api");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"api":"Works"})");
}
