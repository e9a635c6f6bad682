// The pool's operational settings: DB_POOL_SIZE and DB_NAMED_STATEMENTS,
// unnamed statements (nothing left in the server session), and a server
// that refuses connections for lack of slots (a role with a tiny
// CONNECTION LIMIT on the test cluster).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "pg/db.hpp"
#include "pkg/utl/db/db.hpp"
#include "support/harness.hpp"
#include "support/listener.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono;
using namespace platform::pg;
using pgtest::one;
using pgtest::sql;

TEST(PoolSettings, SizeAndStatementMode) {
    struct Case {
        utl::db::Settings in;
        size_t size;
        size_t cache;
        bool ok;
    };
    const size_t dflt = utl::db::DefaultPoolSize();
    EXPECT_EQ(dflt % 10, 0u);
    const Case cases[] = {
        {{"", ""}, dflt, 256, true},   {{"1", "on"}, 1, 256, true},
        {{"25", "off"}, 25, 0, true},  {{"100000", ""}, 100000, 256, true},
        {{"0", ""}, 0, 0, false},      {{"-3", ""}, 0, 0, false},
        {{"12x", ""}, 0, 0, false},    {{" 12", ""}, 0, 0, false},
        {{"100001", ""}, 0, 0, false}, {{"99999999999999999999999", ""}, 0, 0, false},
        {{"", "OFF"}, 0, 0, false},    {{"", "no"}, 0, 0, false},
    };
    for (const Case& c : cases) {
        Config cfg;
        std::string err = utl::db::Apply(c.in, cfg);
        const std::string what = "DB_POOL_SIZE=" + c.in.poolSize + " DB_NAMED_STATEMENTS=" + c.in.namedStatements;
        if (!c.ok) {
            EXPECT_FALSE(err.empty()) << what;
            continue;
        }
        EXPECT_EQ(err, "") << what;
        EXPECT_EQ(cfg.maxConnections, c.size) << what;
        EXPECT_EQ(cfg.statementCacheSize, c.cache) << what;
    }
}

// Unnamed statements leave nothing behind in the session, inside a
// transaction or not, for the same text run again and again.
TEST(PoolSettings, NamedStatementsOffPreparesNothing) {
    PG_CONFIG_OR_SKIP(cfg);
    ASSERT_EQ(utl::db::Apply({"1", "off"}, cfg), "");
    Pool pool(cfg);
    const std::string text = "SELECT $1::int * 2";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(one(pool.exec(sql(text, {std::to_string(i)}))), std::to_string(2 * i));
    auto [a, b] = pool.execBoth(sql(text, {"4"}), sql(text, {"5"}));
    EXPECT_EQ(one(a), "8");
    EXPECT_EQ(one(b), "10");
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err) << err.message;
        EXPECT_EQ(one(tx->exec(sql(text, {"21"}))), "42");
        EXPECT_EQ(one(tx->exec(sql("SELECT count(*)::text FROM pg_prepared_statements"))), "0");
        EXPECT_FALSE(tx->commit());
    }
    EXPECT_EQ(one(pool.exec(sql("SELECT count(*)::text FROM pg_prepared_statements"))), "0");
    EXPECT_EQ(pool.openConnections(), 1u);
}

// A login role on the test cluster, limited to `limit` connections (not a
// superuser, whom the limit would not bind). Never dropped: the cluster is
// thrown away.
struct LimitedRole {
    std::string name;
    Config cfg;

    LimitedRole(const Config& base, int limit) : cfg(base) {
        static std::atomic<int> counter{0};
        name = "pooltest_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        cfg.user = name;
        setLimit(limit, "CREATE ROLE " + name + " LOGIN");
    }
    void setLimit(int limit, std::string head = {}) const {
        if (head.empty()) head = "ALTER ROLE " + name;
        harness::querySql(harness::testDatabaseURL(), head + " CONNECTION LIMIT " + std::to_string(limit));
    }
};

// More callers than the server lets the role have: they share the
// connections it did give, and none fails.
TEST(PoolTooManyClients, CallersWaitForTheConnectionsTheServerGave) {
    PG_CONFIG_OR_SKIP(base);
    LimitedRole role(base, 2);
    role.cfg.maxConnections = 8;
    Pool pool(role.cfg);
    // One connection first: backends that start at the same moment count
    // each other, so a cold burst may be refused whole, and with nothing
    // open the pool rightly fails at once.
    ASSERT_EQ(one(pool.exec(sql("SELECT 'warm'"))), "warm");
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                Outcome o = pool.exec(sql("SELECT pg_sleep(0.05)"));
                if (o.error) {
                    std::lock_guard lk(mu);
                    if (failures++ == 0) firstFailure = o.error.message;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_LE(pool.openConnections(), 2u);
    EXPECT_EQ(pool.stats().inUse, 0u);
    EXPECT_EQ(pool.stats().waiting, 0u);
}

// With no connection at all, a refusal fails the caller; further callers
// fail at once during the back-off without asking the server, and the pool
// comes back by itself once the server has slots again.
TEST(PoolTooManyClients, NothingOpenFailsFastThenRecovers) {
    PG_CONFIG_OR_SKIP(base);
    LimitedRole role(base, 0);
    Pool pool(role.cfg);
    Outcome first = pool.exec(sql("SELECT 1"));
    EXPECT_EQ(first.error.kind, Error::Kind::Connection);
    EXPECT_EQ(first.error.sqlstate, "53300");
    EXPECT_NE(first.error.message.find("too many connections for role"), std::string::npos) << first.error.message;
    EXPECT_EQ(first.error.message.find("LOCATION"), std::string::npos) << first.error.message;
    EXPECT_EQ(first.error.message.find("53300:"), std::string::npos) << first.error.message;

    // The pool's own refusal, without a server's message: it did not ask.
    Outcome held = pool.exec(sql("SELECT 1"));
    EXPECT_EQ(held.error.kind, Error::Kind::Connection);
    EXPECT_NE(held.error.message.find("no free connection slot"), std::string::npos) << held.error.message;
    EXPECT_EQ(held.error.message.find("too many connections for role"), std::string::npos) << held.error.message;
    EXPECT_TRUE(pool.check(milliseconds(500)));

    role.setLimit(1);
    Outcome later;
    harness::eventually([&] {
        later = pool.exec(sql("SELECT 'back'"));
        return !later.error;
    });
    EXPECT_EQ(one(later), "back");
    EXPECT_FALSE(pool.check(milliseconds(2000)));
}

// The readiness check is bounded when the server never answers: neither
// while connecting (a socket that never accepts) nor on an open session (its
// backend stopped), and the session it gave up on is closed, not reused.
TEST(PoolCheck, BoundedWhenTheServerNeverAnswers) {
    {
        harness::SilentListener silent;
        Config mute;
        mute.host = "127.0.0.1";
        mute.port = silent.port();
        mute.dbname = "app";
        mute.connectTimeoutSeconds = 30;
        Pool pool(mute);
        auto start = steady_clock::now();
        Error e = pool.check(milliseconds(300));
        EXPECT_EQ(e.kind, Error::Kind::Connection);
        EXPECT_LT(steady_clock::now() - start, milliseconds(10000));  // not the 30 s connect timeout
        EXPECT_EQ(pool.openConnections(), 0u);
    }

    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    Pool pool(cfg);
    EXPECT_FALSE(pool.check(milliseconds(2000)));
    const pid_t backend = std::stoi(one(pool.exec(sql("SELECT pg_backend_pid()::text"))));
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    auto start = steady_clock::now();
    Error stalled = pool.check(milliseconds(300));
    const auto took = steady_clock::now() - start;
    ::kill(backend, SIGCONT);
    EXPECT_EQ(stalled.kind, Error::Kind::Connection);
    EXPECT_LT(took, milliseconds(10000));  // not for as long as the backend stays stopped
    EXPECT_EQ(pool.openConnections(), 0u);
    EXPECT_FALSE(pool.check(milliseconds(2000)));
    EXPECT_NE(std::stoi(one(pool.exec(sql("SELECT pg_backend_pid()::text")))), backend);
}

}  // namespace
