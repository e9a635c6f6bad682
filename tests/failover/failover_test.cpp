// Riding out a lost database server: a request whose work was cut before
// its COMMIT is run again once and answers as if nothing had happened; one
// whose COMMIT was in flight answers 503 and is not run again; a request
// that finds no server waits for one while a failover may be under way, and
// answers 503 at once when the server has been gone longer than that.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "failover/proxy.hpp"
#include "faults/fixture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using harness::jsonQuote;

using harness::eventually;

// A session of the test's own on the service's database, held open.
struct Session {
    harness::detail::PgConn conn;
    explicit Session(const std::string& url) : conn(harness::detail::pgConnect(url)) {}
    void run(const std::string& sql) {
        harness::detail::PgResult r(PQexec(conn.get(), sql.c_str()));
        const auto st = PQresultStatus(r.get());
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    }
};

// The service's sessions that wait for a lock, other than `except`'s.
int waitingForLock(const faults::Service& s) {
    return static_cast<int>(s.count("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + s.database +
                                    "' AND wait_event_type = 'Lock'"));
}
void endWaitingSessions(const faults::Service& s) {
    s.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + s.database +
          "' AND wait_event_type = 'Lock'");
}

std::string transactionBody(const faults::Service& s, const std::string& wallet, const std::string& description) {
    return "{\"walletId\":" + jsonQuote(wallet) + ",\"transactionTypeId\":" + jsonQuote(s.transactionType.at("gain")) +
           ",\"description\":" + jsonQuote(description) + ",\"amount\":5}";
}

TEST(Failover, WorkCutBeforeItsCommitIsRunAgainOnce) {
    REQUIRE_TEST_DATABASE();
    auto s = faults::Service::start("failover_rerun");
    const auto auth = s.user("owner");
    s.wallet("owner", "w1");

    // Inserts wait behind the lock; the session of the one waiting is cut.
    Session holder(s.api.databaseURL);
    holder.run("BEGIN");
    holder.run("LOCK TABLE transactions IN SHARE MODE");
    auto pending = std::async(
        std::launch::async, [&] { return s.call("POST", "/v1/transaction", auth, transactionBody(s, "w1", "once")); });
    ASSERT_TRUE(eventually([&] { return waitingForLock(s) == 1; }));
    endWaitingSessions(s);
    // The second run waits behind the same lock until it goes.
    ASSERT_TRUE(eventually([&] { return waitingForLock(s) == 1; }));
    holder.run("COMMIT");
    const auto r = pending.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions WHERE description = 'once'"), 1);
}

TEST(Failover, ACommitInFlightAnswers503AndIsNotRunAgain) {
    REQUIRE_TEST_DATABASE();
    auto s = faults::Service::start("failover_commit");
    const auto auth = s.user("owner");
    s.wallet("owner", "w1");
    // Holds each insert's COMMIT until the test lets it go.
    s.sql(
        "CREATE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NULL; END $$");
    s.sql(
        "CREATE CONSTRAINT TRIGGER hold_commit AFTER INSERT ON transactions DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION hold_commit()");
    Session holder(s.api.databaseURL);
    holder.run("SELECT pg_advisory_lock(4242)");

    auto pending = std::async(std::launch::async, [&] {
        return s.call("POST", "/v1/transaction", auth, transactionBody(s, "w1", "inflight"));
    });
    ASSERT_TRUE(eventually([&] { return waitingForLock(s) == 1; }));
    endWaitingSessions(s);
    // Were it run again, its second COMMIT would go through from here on.
    holder.run("SELECT pg_advisory_unlock(4242)");
    const auto r = pending.get();
    EXPECT_EQ(faults::answer(r), std::string("503 ") + faults::kUnavailable);
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions WHERE description = 'inflight'"), 0);
}

// The service reaches its database through a relay that can play the lost
// server.
struct Relayed {
    std::unique_ptr<failover::Relay> relay;
    harness::RunningApi api;
    std::string url;  // the database's own URL, for the test's reads

    explicit Relayed(const std::string& failoverWait) {
        url = harness::createDatabase("failover_relay");
        const size_t at = url.find('@') + 1, colon = url.find(':', at), slash = url.find('/', colon);
        relay = std::make_unique<failover::Relay>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
        std::string relayed = url;
        relayed.replace(colon + 1, slash - colon - 1, std::to_string(relay->port()));
        harness::StartOptions o;
        o.env["API_MODE"] = "release";
        o.env["DATABASE_URL"] = relayed;
        o.env["DB_FAILOVER_WAIT"] = failoverWait;
        api = harness::startApi("failover_unused", o);
    }
    int64_t wallets(const std::string& name) const {
        return std::stoll(harness::querySql(url, "SELECT count(*) FROM wallets WHERE name = '" + name + "'").at(0, 0));
    }
};

TEST(Failover, ARequestWaitsForTheServerToComeBack) {
    REQUIRE_TEST_DATABASE();
    Relayed r("10");
    const auto owner = harness::signUp(r.api, "owner");
    ASSERT_EQ(r.api.request("GET", "/ready").status, 200);

    r.relay->down();
    auto pending = std::async(std::launch::async,
                              [&] { return r.api.request("POST", "/v1/wallet", R"({"name":"during"})", owner.auth); });
    // It keeps trying; readiness meanwhile says no without waiting.
    ASSERT_TRUE(eventually([&] { return r.relay->turnedAway() >= 3; }));
    EXPECT_EQ(faults::answer(r.api.request("GET", "/ready")), std::string("503 ") + faults::kUnavailable);
    r.relay->up();
    const auto answered = pending.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(r.wallets("during"), 1);
    EXPECT_EQ(r.api.request("GET", "/ready").status, 200);
}

TEST(Failover, AServerGoneLongerThanTheWaitIsAnswered503AtOnce) {
    REQUIRE_TEST_DATABASE();
    Relayed r("1");
    const auto owner = harness::signUp(r.api, "owner");
    r.relay->down();
    // The first waits its second in vain, the next finds the wait over and
    // tries no more than its two runs' one connection each.
    const std::string down = std::string("503 ") + faults::kUnavailable;
    EXPECT_EQ(faults::answer(r.api.request("POST", "/v1/wallet", R"({"name":"first"})", owner.auth)), down);
    EXPECT_GE(r.relay->turnedAway(), 3);
    const int before = r.relay->turnedAway();
    EXPECT_EQ(faults::answer(r.api.request("POST", "/v1/wallet", R"({"name":"next"})", owner.auth)), down);
    EXPECT_LE(r.relay->turnedAway() - before, 2);
    r.relay->up();
    EXPECT_EQ(r.api.request("POST", "/v1/wallet", R"({"name":"after"})", owner.auth).status, 200);
    EXPECT_EQ(r.wallets("first") + r.wallets("next"), 0);
}

}  // namespace
