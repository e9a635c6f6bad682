// The real executable: GET /ready, the pool settings at start, and a
// database role with fewer connection slots than the pool would like.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace {

using namespace std::chrono;
using harness::jsonQuote;

// Compared whole in two tests, so a server that cannot be reached and one that gives no connection
// slot must look the same to a client.
constexpr const char* kUnavailable = R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})";

// Asks for a new port on every call; a test that needs the same address twice has to keep the
// string.
std::string downURL() {
    return "postgres://postgres@127.0.0.1:" + std::to_string(harness::freePort()) + "/nothing?sslmode=disable";
}

// The URL of a fresh database owned by a new login role limited to `limit`
// connections; the role's name goes to `role`.
std::string limitedDatabase(int limit, std::string& role) {
    // Roles belong to the whole cluster, not to one database. The process id keeps names apart
    // between test programs and the counter within one, or a second CREATE ROLE of the same name
    // would fail.
    static std::atomic<int> counter{0};
    role = "readytest_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string url = harness::createDatabase("ready");
    const std::string admin = harness::testDatabaseURL();
    // A role made this way is no superuser, which matters because the server does not hold
    // superusers to a connection limit. A limit of 0 admits no session at all.
    harness::querySql(admin, "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT " + std::to_string(limit));
    // Takes what lies between the last '/' and the '?': "ready_7" from
    // ".../ready_7?sslmode=disable". Without a '?' the length wraps to a huge number and substr
    // stops at the end of the text.
    const std::string db = url.substr(url.rfind('/') + 1, url.find('?') - url.rfind('/') - 1);
    harness::querySql(admin, "ALTER DATABASE \"" + db + "\" OWNER TO " + role);
    const std::string from = "://postgres@";
    std::string out = url;
    // Needs a URL that names postgres without a password. In any other form find gives npos and
    // replace throws, so a test cannot go on unnoticed as the unlimited superuser.
    out.replace(out.find(from), from.size(), "://" + role + "@");
    return out;
}

TEST(Ready, AnswersReadyUnguardedAndPingStaysAsItIs) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions o;
    o.env["API_MODE"] = "release";
    o.migrate = false;
    auto api = harness::startApi("ready", o);
    // Sent without an Authorization header, which is what shows that the route is unguarded.
    auto r = api.request("GET", "/ready");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ready"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(api.request("GET", "/ping").body, R"({"message":"pong"})");
    EXPECT_EQ(api.request("GET", "/v1/ready").status, 404);
    EXPECT_EQ(api.request("POST", "/ready").status, 404);
    EXPECT_EQ(api.request("GET", "/ready/").status, 301);
}

TEST(Ready, DatabaseDownAnswers503Promptly) {
    harness::StartOptions o;
    o.env["API_MODE"] = "release";
    o.env["DATABASE_URL"] = downURL();
    // Long enough that an answer which waited for a writable server could
    // not be mistaken for one given at once, however slow the run.
    o.env["DB_FAILOVER_WAIT"] = "60";
    o.migrate = false;
    if (harness::testDatabaseURL().empty()) GTEST_SKIP() << "needs the test cluster for startApi";
    auto api = harness::startApi("readydown", o);
    auto start = steady_clock::now();
    // The client waits 90 s, longer than the 60 s failover wait, so a late answer would still
    // arrive and fail on its duration, not as a client timeout.
    auto r = harness::http(api.port, "GET", "/ready", "", {}, milliseconds(90000));
    EXPECT_LT(steady_clock::now() - start, seconds(30));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kUnavailable);
    EXPECT_EQ(api.request("GET", "/ping").status, 200);
}

TEST(Ready, InvalidPoolSettingsStopTheStart) {
    for (auto [key, value] : {std::pair{"DB_POOL_SIZE", "0"},
                              {"DB_POOL_SIZE", "ten"},
                              {"DB_NAMED_STATEMENTS", "maybe"},
                              {"DB_FAILOVER_WAIT", "-1"},
                              {"DB_FAILOVER_WAIT", "1.5"}}) {
        const int port = harness::freePort();
        harness::ApiProcess p({{"DATABASE_URL", downURL()}, {"PORT", std::to_string(port)}, {key, value}});
        auto status = p.waitForExit();
        ASSERT_TRUE(status) << key;
        EXPECT_NE(*status, 0) << key;
        const std::string err = p.stderrText();
        // The key in the line ties the exit to the bad setting; the status alone could have
        // another cause, such as the unreachable database.
        EXPECT_NE(err.find(" Error occured. " + std::string(key)), std::string::npos) << err;
    }
}

// Twice as many concurrent requests as the role has slots, with a pool
// that would open more: every request succeeds on the slots there are.
TEST(Ready, FewerServerSlotsThanThePoolWantsStillServesEveryone) {
    REQUIRE_TEST_DATABASE();
    std::string role;
    harness::StartOptions o;
    o.env["API_MODE"] = "release";
    o.env["DATABASE_URL"] = limitedDatabase(2, role);
    // Above both the 8 threads and the 2 slots, so the server's limit is the one that binds.
    o.env["DB_POOL_SIZE"] = "12";
    auto api = harness::startApi("readylimit", o);

    std::atomic<int> bad{0};
    std::string firstBad;
    std::mutex mu;
    std::vector<std::thread> threads;
    // Each thread copies i, which changes while they run; the rest is shared by reference and
    // outlives them because of the join below.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const std::string email = "u" + std::to_string(i) + "@example.org";
            auto note = [&](const harness::HttpResponse& r) {
                if (r.status == 200) return;
                std::lock_guard lk(mu);
                // Counted under the lock, so exactly one failure sees 0 and writes firstBad.
                if (bad++ == 0) firstBad = std::to_string(r.status) + " " + r.body;
            };
            note(api.request("POST", "/v1/auth/register",
                             "{\"username\":\"u" + std::to_string(i) + "\",\"email\":" + jsonQuote(email) +
                                 ",\"password\":\"pw\"}"));
            note(api.request("POST", "/v1/auth/login", "{\"email\":" + jsonQuote(email) + ",\"password\":\"pw\"}"));
            note(api.request("GET", "/ready"));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << firstBad;
    // Asked as the admin user, so this query's own session is not in the count.
    auto held = harness::querySql(harness::testDatabaseURL(),
                                  "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'");
    EXPECT_LE(std::stoi(*held.rows.at(0).at(0)), 2);
}

TEST(Ready, NoServerSlotAtAllIsNotReady) {
    REQUIRE_TEST_DATABASE();
    std::string role;
    harness::StartOptions o;
    o.env["API_MODE"] = "release";
    o.env["DATABASE_URL"] = limitedDatabase(0, role);
    o.migrate = false;
    auto api = harness::startApi("readynone", o);
    // Repeated to show that earlier failures do not change the answer.
    for (int i = 0; i < 3; ++i) {
        auto r = api.request("GET", "/ready");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, kUnavailable);
    }
}

}  // namespace
