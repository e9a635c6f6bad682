// Login throttling through the real executable: counts per account and
// client address, per address and per account, kept in PostgreSQL (so a
// second process sees them), with the client address taken from
// X-Forwarded-For of a trusted proxy (the test itself, on loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/metrics.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

struct Api {
    int metricsPort = harness::freePort();
    harness::RunningApi api;
    explicit Api(harness::Env env) {
        env.emplace("TRUSTED_PROXIES", "127.0.0.1");
        env.emplace("METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
        api = harness::startApi("throttle", {.env = env});
    }
};

harness::HttpResponse login(int port, const std::string& name, const std::string& password, const std::string& from) {
    return harness::http(port, "POST", "/v1/auth/login",
                         "{\"email\":" + harness::jsonQuote(name + "@example.org") +
                             ",\"password\":" + harness::jsonQuote(password) + "}",
                         {{"X-Forwarded-For", from}});
}

void expectThrottled(const harness::HttpResponse& r) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.body, R"({"errorCode":"429101","message":"Too many login attempts","statusCode":429})");
    EXPECT_FALSE(r.header("Retry-After").empty());
}

}  // namespace

TEST(LoginThrottle, AThousandGuessesAreStoppedAfterFiveWithoutHashingWhileTheOwnerSignsIn) {
    REQUIRE_TEST_DATABASE();
    Api a(harness::Env{{"ACCESS_LOG", "on"}});
    harness::signUp(a.api, "alice");  // signs in from the test's own address
    const double hashesBefore = harness::metric(a.metricsPort, "api_bcrypt_runs_total");

    // 1,000 wrong passwords from one address, 25 at a time; the owner signs
    // in from another address meanwhile.
    std::mutex mu;
    std::map<int, int> statuses;
    std::atomic<int> next{0};
    std::vector<std::jthread> attackers;
    for (int t = 0; t < 25; ++t)
        attackers.emplace_back([&] {
            while (next.fetch_add(1) < 1000) {
                auto r = login(a.api.port, "alice", "guess", "198.51.100.7");
                std::lock_guard lock(mu);
                ++statuses[r.status];
            }
        });
    ASSERT_TRUE(harness::eventually([&] { return next.load() >= 300; }));
    auto owner = login(a.api.port, "alice", "pw-alice", "203.0.113.5");
    EXPECT_EQ(owner.status, 200) << owner.body;
    attackers.clear();

    EXPECT_EQ(statuses, (std::map<int, int>{{400, 5}, {429, 995}}));
    expectThrottled(login(a.api.port, "alice", "pw-alice", "198.51.100.7"));  // even with the right password
    EXPECT_EQ(harness::metric(a.metricsPort, "api_bcrypt_runs_total") - hashesBefore, 5 + 1);
    EXPECT_EQ(harness::metric(a.metricsPort, "api_login_throttled_total"), 995 + 1);
    // The access log names the client the proxy forwarded.
    EXPECT_NE(a.api.process->stdoutText().find(" 198.51.100.7 POST /v1/auth/login 429 "), std::string::npos);

    // A second process on the same database sees the same counts.
    const int port = harness::freePort();
    harness::ApiProcess second({{"DATABASE_URL", a.api.databaseURL},
                                {"PORT", std::to_string(port)},
                                {"ACCESS_SECRET", std::string(harness::kAccessSecret)},
                                {"TRUSTED_PROXIES", "127.0.0.1"}});
    ASSERT_TRUE(second.waitForPort(port));
    expectThrottled(login(port, "alice", "guess", "198.51.100.7"));
    EXPECT_EQ(login(port, "alice", "pw-alice", "203.0.113.6").status, 200);
}

TEST(LoginThrottle, BlocksDoubleThenASuccessClearsThem) {
    REQUIRE_TEST_DATABASE();
    // A 64 s window: the first block lasts 4 s, the next 8 s.
    Api a(harness::Env{{"LOGIN_MAX_FAILURES", "2"}, {"LOGIN_WINDOW", "64"}});
    harness::signUp(a.api, "bob");
    const std::string from = "198.51.100.20";
    // Seconds the block has left, as Retry-After tells them.
    auto failUntilBlocked = [&](int failures) {
        for (int i = 0; i < failures; ++i) EXPECT_EQ(login(a.api.port, "bob", "nope", from).status, 400);
        auto blocked = login(a.api.port, "bob", "nope", from);
        expectThrottled(blocked);
        return blocked.header("Retry-After").empty() ? 0 : std::stoi(blocked.header("Retry-After"));
    };
    // A blocked attempt counts nowhere, so asking until it is let through
    // costs nothing.
    auto untilLetThrough = [&](const std::string& password) {
        for (int i = 0; i < 1000; ++i) {
            auto r = login(a.api.port, "bob", password, from);
            if (r.status != 429) return r;
            std::this_thread::sleep_for(25ms);  // a few asks a second while the block lasts
        }
        return login(a.api.port, "bob", password, from);
    };
    const int first = failUntilBlocked(2);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 4);
    // Once the block ends one more failure blocks again, for twice as long.
    EXPECT_EQ(untilLetThrough("nope").status, 400);
    const int second = failUntilBlocked(0);
    EXPECT_GT(second, 4);
    EXPECT_LE(second, 8);
    // A success after the block starts the count over.
    EXPECT_EQ(untilLetThrough("pw-bob").status, 200);
    EXPECT_LE(failUntilBlocked(2), 4);
}

TEST(LoginThrottle, GuessesFromManyAddressesCannotLockOutTheOwnersAddress) {
    REQUIRE_TEST_DATABASE();
    // Per pair 2 failures, per account 4 times as many.
    Api a(harness::Env{{"LOGIN_MAX_FAILURES", "2"}});
    harness::signUp(a.api, "carol");
    const std::string home = "203.0.113.30";
    ASSERT_EQ(login(a.api.port, "carol", "pw-carol", home).status, 200);  // an address she signs in from

    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(login(a.api.port, "carol", "nope", "198.51.100." + std::to_string(40 + i)).status, 400);
    // The account is blocked for addresses it has not signed in from, even
    // with the right password; not for hers.
    expectThrottled(login(a.api.port, "carol", "pw-carol", "198.51.100.99"));
    EXPECT_EQ(login(a.api.port, "carol", "pw-carol", home).status, 200);
    // Her success cleared the account's count.
    EXPECT_EQ(login(a.api.port, "carol", "pw-carol", "198.51.100.99").status, 200);
}

TEST(LoginThrottle, AnAddressIsLimitedOverAllAccountsButNotForItsSuccesses) {
    REQUIRE_TEST_DATABASE();
    Api a(harness::Env{{"LOGIN_FAILURES_PER_ADDRESS", "3"}});
    harness::signUp(a.api, "dave");
    const std::string household = "203.0.113.50", guesser = "2001:db8:5:6::";
    // Many successful logins from one address use up nothing.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(login(a.api.port, "dave", "pw-dave", household).status, 200);
    // Failures over several accounts (unknown ones too) do; an IPv6 client
    // counts by its /64, so moving through it gains nothing.
    int host = 1;
    for (const char* name : {"nobody1", "nobody2", "dave"})
        EXPECT_EQ(login(a.api.port, name, "nope", guesser + std::to_string(host++)).status, 400);
    expectThrottled(login(a.api.port, "nobody3", "nope", guesser + std::to_string(host++)));
    expectThrottled(login(a.api.port, "dave", "pw-dave", guesser + std::to_string(host++)));
    EXPECT_EQ(login(a.api.port, "dave", "pw-dave", household).status, 200);
}

TEST(LoginThrottle, RegistrationsPerAddressWhenLimited) {
    REQUIRE_TEST_DATABASE();
    Api a(harness::Env{{"REGISTER_RATE_PER_ADDRESS", "2"}});
    auto reg = [&](const std::string& name, const std::string& from) {
        return harness::http(a.api.port, "POST", "/v1/auth/register",
                             "{\"username\":" + harness::jsonQuote(name) +
                                 ",\"email\":" + harness::jsonQuote(name + "@example.org") + ",\"password\":\"pw\"}",
                             {{"X-Forwarded-For", from}});
    };
    EXPECT_EQ(reg("r1", "198.51.100.60").status, 200);
    EXPECT_EQ(reg("r2", "198.51.100.60").status, 200);
    auto third = reg("r3", "198.51.100.60");
    expectThrottled(third);
    const int retry = std::stoi(third.header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 3600);
    EXPECT_EQ(reg("r3", "198.51.100.61").status, 200);
    EXPECT_EQ(harness::querySql(a.api.databaseURL, "SELECT count(*) FROM users").at(0, 0), "3");
}
