#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "pkg/platform/fiber/fiber.hpp"
#include "tests/pg/db.hpp"
#include "support/listener.hpp"
#include "support/wait.hpp"

namespace {

using namespace pgtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cuts down to whole milliseconds, which is why some lower bounds below sit a little under the
// configured wait.
milliseconds since(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); }

// One server process serves one connection, so equal pids mean the same connection. Asked of a
// Pool, the answer holds for the connection that this one call happened to get.
std::string backendPid(Executor& db) { return one(db.exec(sql("SELECT pg_backend_pid()::text"))); }

// ---- without a server ----

TEST(PoolWithoutServer, OpensNothingUntilUsedThenReportsConnectionErrors) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = "1";  // nothing listens there
    cfg.dbname = "app";
    cfg.sslmode = "disable";
    Pool pool(cfg);
    EXPECT_EQ(pool.openConnections(), 0u);

    Outcome o = pool.exec(sql("SELECT 1"));
    EXPECT_EQ(o.error.kind, Error::Kind::Connection);
    EXPECT_FALSE(o.error.message.empty());
    // begin() already needs a connection, although BEGIN itself waits for the first statement, so
    // an unreachable server shows up here, with a null transaction.
    auto [tx, err] = pool.begin();
    EXPECT_EQ(tx, nullptr);
    EXPECT_EQ(err.kind, Error::Kind::Connection);
    auto [a, b] = pool.execBoth(sql("SELECT 1"), sql("SELECT 2"));
    EXPECT_EQ(a.error.kind, Error::Kind::Connection);
    EXPECT_EQ(b.error.kind, Error::Kind::Connection);
    // Failed attempts must not stay in the count, or they would use up maxConnections.
    EXPECT_EQ(pool.openConnections(), 0u);
}

TEST(PoolWithoutServer, ConnectTimeoutBoundsAServerThatNeverAnswers) {
    // Nothing ever answers libpq's first message.
    harness::SilentListener silent;
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = silent.port();
    cfg.dbname = "app";
    cfg.connectTimeoutSeconds = 2;
    Pool pool(cfg);
    auto start = Clock::now();
    Outcome o = pool.exec(sql("SELECT 1"));
    EXPECT_EQ(o.error.kind, Error::Kind::Connection);
    // The lower bound shows that the attempt really waited for the 2 second timeout rather than
    // failing at once; the upper one is loose to allow for slow machines.
    EXPECT_GE(since(start), milliseconds(1500));
    EXPECT_LT(since(start), milliseconds(8000));
}

// ---- statements ----

TEST(Pool, ValuesTravelAsParametersAndComeBackExactly) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    EXPECT_EQ(pool.openConnections(), 0u);  // lazy also against a live server
    ScratchTable t(pool, "values");

    const std::string tricky[] = {"it's", "back\\slash",      "'); DROP TABLE " + t.name() + "; --",
                                  "",     "\xE2\x82\xAC 100", "$1 ?"};
    for (size_t i = 0; i < std::size(tricky); ++i) {
        Outcome ins =
            pool.exec(sql("INSERT INTO " + t.name() + " (id, v) VALUES ($1, $2)", {std::to_string(i), tricky[i]}));
        ASSERT_FALSE(ins.error) << ins.error.message;
        EXPECT_EQ(ins.result.affected(), 1);
    }
    ASSERT_FALSE(pool.exec(sql("INSERT INTO " + t.name() + " (id, v) VALUES ($1, $2)", {"99", std::nullopt})).error);

    Outcome rows = pool.exec(sql("SELECT id, v FROM " + t.name() + " ORDER BY id"));
    ASSERT_FALSE(rows.error) << rows.error.message;
    ASSERT_EQ(rows.result.rows(), static_cast<int>(std::size(tricky)) + 1);
    EXPECT_EQ(rows.result.cols(), 2);
    EXPECT_EQ(rows.result.name(1), "v");
    for (size_t i = 0; i < std::size(tricky); ++i) {
        EXPECT_FALSE(rows.result.isNull(static_cast<int>(i), 1));
        EXPECT_EQ(rows.result.get(static_cast<int>(i), 1), tricky[i]);
    }
    EXPECT_TRUE(rows.result.isNull(static_cast<int>(std::size(tricky)), 1));

    Outcome upd = pool.exec(sql("UPDATE " + t.name() + " SET v = 'x' WHERE id < $1", {"3"}));
    ASSERT_FALSE(upd.error) << upd.error.message;
    EXPECT_EQ(upd.result.affected(), 3);
    EXPECT_EQ(upd.result.command(), "UPDATE 3");

    // A declared parameter type is part of the prepared statement: the same
    // text with another type is another statement.
    const std::string plusOne = "SELECT ($1 + 1)::text";
    EXPECT_EQ(one(pool.exec(Statement{plusOne, {Param{"7", 20}}})), "8");                // bigint
    EXPECT_EQ(pool.exec(Statement{plusOne, {Param{"7", 25}}}).error.sqlstate, "42883");  // text + int
    EXPECT_EQ(one(pool.exec(Statement{plusOne, {Param{"7", 20}}})), "8");
}

TEST(Pool, RefusedStatementsCarryTheServersCodeAndMessage) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    struct Case {
        const char* sql;
        const char* sqlstate;
        const char* text;
    };
    const Case cases[] = {
        {"SELECT * FROM pgtest_no_such_table", "42P01",
         "ERROR #42P01 relation \"pgtest_no_such_table\" does not exist"},
        {"SELEKT 1", "42601", "syntax error"},
        // Several commands in one text are refused: text is never a script.
        {"SELECT 1; SELECT 2", "42601", "multiple commands"},
        {"SELECT 1/0", "22012", "division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        for (int round = 0; round < 2; ++round) {  // also when the text was seen before
            Outcome o = pool.exec(sql(c.sql));
            EXPECT_EQ(o.error.kind, Error::Kind::Postgres);
            EXPECT_EQ(o.error.sqlstate, c.sqlstate);
            EXPECT_NE(o.error.message.find(c.text), std::string::npos) << o.error.message;
            EXPECT_FALSE(o.result);
        }
    }
    // The connection stays usable after refusals.
    EXPECT_EQ(one(pool.exec(sql("SELECT 'ok'"))), "ok");

    // A NUL would cut the value short inside libpq: refused before sending.
    Outcome nul = pool.exec(sql("SELECT $1", {std::string("a\0b", 3)}));
    EXPECT_EQ(nul.error.kind, Error::Kind::Refused);
}

TEST(Pool, PreparesEachTextOncePerConnection) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    Pool pool(cfg);
    const std::string text = "SELECT $1::int + 1 AS pgtest_reuse";
    EXPECT_EQ(one(pool.exec(sql(text, {"1"}))), "2");
    EXPECT_EQ(one(pool.exec(sql(text, {"41"}))), "42");
    Outcome seen =
        pool.exec(sql("SELECT count(*)::text, sum(generic_plans + custom_plans)::text FROM pg_prepared_statements "
                      "WHERE statement = $1",
                      {text}));
    ASSERT_FALSE(seen.error) << seen.error.message;
    EXPECT_EQ(seen.result.get(0, 0), "1");  // prepared once
    EXPECT_EQ(seen.result.get(0, 1), "2");  // executed twice
}

TEST(Pool, StatementCacheIsCappedLeastRecentlyUsedFirst) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    cfg.statementCacheSize = 2;
    Pool pool(cfg);
    const std::string a = "SELECT 'a' AS pgtest_lru", b = "SELECT 'b' AS pgtest_lru", c = "SELECT 'c' AS pgtest_lru";
    const std::string list = "SELECT statement FROM pg_prepared_statements ORDER BY statement";
    for (const std::string& s : {a, b, a, c}) ASSERT_FALSE(pool.exec(sql(s)).error);  // c evicts b, not a
    ASSERT_FALSE(pool.exec(sql(list)).error);
    Outcome o = pool.exec(sql(list));
    ASSERT_FALSE(o.error) << o.error.message;
    std::set<std::string> present;
    for (int r = 0; r < o.result.rows(); ++r) present.emplace(o.result.get(r, 0));
    EXPECT_EQ(present, (std::set<std::string>{c, list}));
    EXPECT_EQ(one(pool.exec(sql(b))), "b");  // evicted texts prepare again
}

TEST(Pool, StatementPreparedBeforeASchemaChangeIsPreparedAgain) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    Pool pool(cfg);
    ScratchTable t(pool, "schema", "(a int)");
    const std::string select = "SELECT * FROM " + t.name();
    ASSERT_FALSE(pool.exec(sql(select)).error);
    ASSERT_FALSE(pool.exec(sql("ALTER TABLE " + t.name() + " ADD COLUMN b int")).error);
    static_cast<void>(pool.exec(sql(select)));  // may fail once: the server refuses the old plan, nothing retries
    Outcome o = pool.exec(sql(select));
    ASSERT_FALSE(o.error) << o.error.message;
    EXPECT_EQ(o.result.cols(), 2);
}

TEST(Pool, LargeValuesBothWaysInOnePipeline) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    auto [tx, err] = pool.begin();
    ASSERT_FALSE(err) << err.message;
    // A big answer to the first statement while the second is still being
    // sent: reading and writing must interleave.
    const std::string big(16 << 20, 'x');
    // The first answer is about 20 MB and the second parameter 16 MB, far more than socket buffers
    // hold. A client that sent everything before reading would stall: the server stops reading
    // while its answer cannot drain, and then neither side moves on.
    auto [rows, len] = tx->execBoth(sql("SELECT repeat('y', 1000) FROM generate_series(1, 20000)"),
                                    sql("SELECT length($1)::text", {big}));
    ASSERT_FALSE(rows.error) << rows.error.message;
    EXPECT_EQ(rows.result.rows(), 20000);
    // The value is plain ASCII, so length(), which counts characters, equals the byte count of
    // 16777216.
    EXPECT_EQ(one(len), std::to_string(big.size()));
    EXPECT_FALSE(tx->commit());
}

// ---- execBoth on the pool ----

TEST(Pool, ExecBothRunsOnTwoConnectionsAtOnceAndKeepsFailuresApart) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 4;
    Pool pool(cfg);

    // Each statement tells its backend and when it started and ended on the
    // server's clock: run at once, the two spans overlap.
    const std::string sleeper =
        "SELECT pg_backend_pid()::text, extract(epoch FROM statement_timestamp())::float8, "
        "extract(epoch FROM clock_timestamp())::float8 FROM pg_sleep(0.4)";
    auto [a, b] = pool.execBoth(sql(sleeper), sql(sleeper));
    ASSERT_FALSE(a.error) << a.error.message;
    ASSERT_FALSE(b.error) << b.error.message;
    ASSERT_EQ(a.result.rows(), 1);
    ASSERT_EQ(b.result.rows(), 1);
    EXPECT_NE(a.result.get(0, 0), b.result.get(0, 0));
    auto at = [](const Outcome& o, int col) { return std::stod(std::string(o.result.get(0, col))); };
    const double startA = at(a, 1), endA = at(a, 2), startB = at(b, 1), endB = at(b, 2);
    EXPECT_TRUE(startA < endB && startB < endA) << startA << ".." << endA << " and " << startB << ".." << endB;

    auto [bad, good] = pool.execBoth(sql("SELECT * FROM pgtest_no_such_table"), sql("SELECT 'still here'"));
    EXPECT_EQ(bad.error.sqlstate, "42P01");
    EXPECT_EQ(one(good), "still here");
    auto [good2, bad2] = pool.execBoth(sql("SELECT 'first'"), sql("SELEKT"));
    EXPECT_EQ(one(good2), "first");
    EXPECT_EQ(bad2.error.sqlstate, "42601");
}

TEST(Pool, ExecBothShareOneConnectionWhenNoSecondIsFree) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    // Waiting for a second connection would take all of this.
    cfg.acquireTimeout = milliseconds(20000);
    Pool pool(cfg);
    auto start = Clock::now();
    auto [bad, good] = pool.execBoth(sql("SELECT * FROM pgtest_no_such_table"), sql("SELECT pg_backend_pid()::text"));
    EXPECT_LT(since(start), milliseconds(10000));  // no wait for a second connection
    EXPECT_EQ(bad.error.sqlstate, "42P01");
    EXPECT_FALSE(good.error) << good.error.message;
    const std::string same = "SELECT $1::text || 'x'";  // one text, not yet prepared, twice
    auto [x, y] = pool.execBoth(sql(same, {"1"}), sql(same, {"2"}));
    EXPECT_EQ(one(x), "1x");
    EXPECT_EQ(one(y), "2x");
    EXPECT_EQ(pool.openConnections(), 1u);
}

// ---- transactions ----

TEST(Transaction, ScopeExitRollsBackAndCommitKeeps) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "txkeep");
    const std::string insert = "INSERT INTO " + t.name() + " (id) VALUES ($1)";
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err) << err.message;
        ASSERT_FALSE(tx->exec(sql(insert, {"1"})).error);
    }  // no commit
    // Counted through the pool, outside the transaction: leaving the scope has undone the insert.
    EXPECT_EQ(t.count(), 0);
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err);
        // BEGIN went out with the first statement: both run in one transaction.
        auto first = one(tx->exec(sql("SELECT pg_current_xact_id()::text")));
        ASSERT_FALSE(tx->exec(sql(insert, {"2"})).error);
        // Without a surrounding BEGIN, each statement would be a transaction of its own and this
        // id would differ from the first.
        EXPECT_EQ(one(tx->exec(sql("SELECT pg_current_xact_id()::text"))), first);
        EXPECT_FALSE(tx->commit());
        EXPECT_FALSE(tx->rollback());  // after commit: nothing happens
        // Once committed, ending it again is harmless and reports no error, so cleanup code may
        // call either. Running a statement is refused instead of going out without a transaction.
        EXPECT_FALSE(tx->commit());
        EXPECT_EQ(tx->exec(sql("SELECT 1")).error.kind, Error::Kind::Refused);
    }
    EXPECT_EQ(t.count(), 1);
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err);
        ASSERT_FALSE(tx->exec(sql(insert, {"3"})).error);
        EXPECT_FALSE(tx->rollback());
        // Unlike a repeated commit, this one must be an error: a caller that took it for success
        // would believe that row 3 was stored.
        EXPECT_EQ(tx->commit().kind, Error::Kind::Refused);  // a rolled-back transaction is not committed
    }
    EXPECT_EQ(t.count(), 1);
    {
        auto [tx, err] = pool.begin();  // nothing sent: commit only returns the connection
        ASSERT_FALSE(err);
        EXPECT_FALSE(tx->commit());
    }
}

TEST(Transaction, AFailedStatementMakesCommitKeepNothingAndSaySo) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "txfail");
    const std::string insert = "INSERT INTO " + t.name() + " (id) VALUES ($1)";

    auto [tx, err] = pool.begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->exec(sql(insert, {"1"})).error);
    EXPECT_EQ(tx->exec(sql("SELECT * FROM pgtest_no_such_table")).error.sqlstate, "42P01");
    EXPECT_EQ(tx->exec(sql(insert, {"2"})).error.sqlstate, "25P02");  // refused after the failure
    // The server answers COMMIT in a failed transaction with a ROLLBACK tag and no error. commit()
    // therefore has to turn that into an error itself, or the lost insert of row 1 would go
    // unnoticed.
    Error c = tx->commit();
    EXPECT_EQ(c.kind, Error::Kind::Postgres);
    EXPECT_EQ(c.sqlstate, "25P02");
    EXPECT_EQ(t.count(), 0);

    // The first statement failing, together with BEGIN.
    auto [tx2, err2] = pool.begin();
    ASSERT_FALSE(err2);
    EXPECT_EQ(tx2->exec(sql("SELEKT")).error.sqlstate, "42601");
    // BEGIN and the bad statement went out together, yet BEGIN still took effect: the transaction
    // is open and failed, just as if the error had come later.
    EXPECT_EQ(tx2->commit().sqlstate, "25P02");

    // A statement refused before it reached the server fails the
    // transaction just the same.
    auto [tx3, err3] = pool.begin();
    ASSERT_FALSE(err3);
    ASSERT_FALSE(tx3->exec(sql(insert, {"3"})).error);
    EXPECT_EQ(tx3->exec(sql(insert, {std::string("a\0", 2)})).error.kind, Error::Kind::Refused);
    // True means an error here. The server saw nothing wrong with this transaction and would have
    // kept row 3, although the statement after it never ran.
    EXPECT_TRUE(tx3->commit());
    EXPECT_EQ(t.count(), 0);

    // Connections come back clean.
    EXPECT_EQ(one(pool.exec(sql("SELECT 'clean'"))), "clean");
}

TEST(Transaction, CommitWithNextEndsItWithItsStatement) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "commitnext");
    const std::string insert = "INSERT INTO " + t.name() + " (id) VALUES ($1)";
    // The cases run in order on one table, so rows adds up: 1 after the first case, and still 1
    // after the two that fail.
    struct Case {
        const char* name;
        Statement st;
        const char* commitState;  // "" when the commit keeps the work
        int rows;                 // in the table afterwards
    };
    const Case cases[] = {
        {"kept", sql(insert, {"1"}), "", 1},
        {"failed statement", sql("SELECT * FROM pgtest_no_such_table"), "25P02", 1},
        {"refused by the schema", sql("INSERT INTO " + t.name() + " (id) VALUES ('x')"), "25P02", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err);
        // Called before anything was sent, so the transaction opens, runs its statement and ends
        // within the next exec.
        tx->commitWithNext();
        static_cast<void>(tx->exec(c.st));
        // Its connection is back already: nothing is left to send.
        EXPECT_EQ(pool.stats().inUse, 0u);
        // By now the end is decided and commit() merely reports it. For a failed statement that is
        // 25P02, the code an ordinary commit gives after a failure, and not the statement's own
        // code, which its exec returned.
        EXPECT_EQ(tx->commit().sqlstate, c.commitState);
        EXPECT_EQ(tx->exec(sql(insert, {"2"})).error.kind, Error::Kind::Refused);  // over
        EXPECT_EQ(t.count(), c.rows);
    }
    // Once a statement has gone, the next one waits for commit() as always.
    auto [tx, err] = pool.begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->exec(sql(insert, {"3"})).error);
    // Too late to join the first statement, so the request changes nothing: the connection stays
    // in use until commit().
    tx->commitWithNext();
    ASSERT_FALSE(tx->exec(sql(insert, {"4"})).error);
    EXPECT_EQ(pool.stats().inUse, 1u);
    EXPECT_FALSE(tx->commit());
    // Row 1 from the first case plus rows 3 and 4 from here.
    EXPECT_EQ(t.count(), 3);
}

// A check sent ahead (the guard's lookup) within a request's coroutine: it
// goes with the first reads, decides before any write is sent, and when it
// refuses, nothing of the request counts or reaches the table.
TEST(Ahead, TravelsWithReadsAndHoldsWritesBack) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "ahead");
    const std::string insert = "INSERT INTO " + t.name() + " (id) VALUES ($1)";
    const std::string read = "SELECT count(*)::text FROM " + t.name();
    struct Case {
        const char* name;
        bool pass;
        std::function<std::string(Pool&)> work;  // what the request does; its answer
        const char* answer;
        int rows;
    };
    const Case cases[] = {
        {"read in a transaction, passed", true,
         [&](Pool& p) {
             auto [tx, err] = p.begin();
             std::string v = one(tx->exec(readSql(read)));
             return v + (tx->commit() ? " commit failed" : "");
         },
         "0", 0},
        {"read, then write, refused", false,
         [&](Pool& p) {
             auto [tx, err] = p.begin();
             Outcome o = tx->exec(readSql(read));
             Outcome w = tx->exec(sql(insert, {"1"}));
             Error c = tx->commit();
             return std::to_string(o.error.kind == Error::Kind::Discarded) +
                    std::to_string(w.error.kind == Error::Kind::Discarded) +
                    std::to_string(c.kind == Error::Kind::Discarded);
         },
         "111", 0},
        {"write first on the pool, refused", false,
         [&](Pool& p) {
             Outcome w = p.exec(sql(insert, {"2"}));
             Outcome later = p.exec(readSql(read));
             return std::to_string(w.error.kind == Error::Kind::Discarded) +
                    std::to_string(later.error.kind == Error::Kind::Discarded);
         },
         "11", 0},
        {"write first in a transaction, passed", true,
         [&](Pool& p) {
             auto [tx, err] = p.begin();
             Outcome w = tx->exec(sql(insert, {"3"}));
             return std::string(w.error || tx->commit() ? "failed" : "kept");
         },
         "kept", 1},
        {"page and count, refused", false,
         [&](Pool& p) {
             auto [a, b] = p.execBoth(readSql(read), readSql(read));
             return std::to_string(a.error.kind == Error::Kind::Discarded) +
                    std::to_string(b.error.kind == Error::Kind::Discarded);
         },
         "11", 1},
        {"nothing sent, settled before answering", false,
         [&](Pool&) {
             platform::pg::settleAhead();
             return std::string("answered");
         },
         "answered", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io(1);
        std::vector<std::string> log;  // decisions and the answer, in order
        platform::fiber::spawn(io, [&] {
            platform::pg::sendAhead(pool, sql("SELECT $1::text", {c.pass ? "yes" : "no"}), [&](const Outcome& o) {
                log.push_back("checked " + one(o));
                return c.pass;
            });
            log.push_back(c.work(pool));
        });
        io.run();
        EXPECT_EQ(log, (std::vector<std::string>{std::string("checked ") + (c.pass ? "yes" : "no"), c.answer}));
        EXPECT_EQ(t.count(), c.rows);
    }
    // Outside a coroutine the check is decided at once.
    bool decided = false;
    platform::pg::sendAhead(pool, sql("SELECT 'now'"), [&](const Outcome& o) { return decided = one(o) == "now"; });
    EXPECT_TRUE(decided);
}

// Whatever its text, a statement not built as a Read waits for the check's
// answer: here a SELECT of a function that inserts, for a request the check
// refuses. A Read travels in the check's pipeline, one round trip, so the
// server runs it before the refusal is known: the last case mislabels the
// call to show that it did.
TEST(Ahead, OnlyReadsTravelWithTheCheck) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "writer");
    const std::string fn = "pgtest_writer_" + std::to_string(::getpid());
    ASSERT_FALSE(
        pool.exec(sql("CREATE OR REPLACE FUNCTION " + fn + "(v int) RETURNS int LANGUAGE sql AS $$ INSERT INTO " +
                      t.name() + " (id) VALUES (v) RETURNING id $$"))
            .error);
    const std::string call = "SELECT " + fn + "($1::int)";
    struct Case {
        const char* name;
        std::function<Outcome(Pool&)> work;
        int rows;
    };
    const Case cases[] = {
        {"on the pool", [&](Pool& p) { return p.exec(sql(call, {"1"})); }, 0},
        {"beside a read", [&](Pool& p) { return p.execBoth(readSql("SELECT 1"), sql(call, {"2"})).b; }, 0},
        {"mislabelled as a read", [&](Pool& p) { return p.exec(readSql(call, {"3"})); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(pool.exec(sql("DELETE FROM " + t.name())).error);
        boost::asio::io_context io(1);
        Outcome o;
        platform::fiber::spawn(io, [&] {
            platform::pg::sendAhead(pool, sql("SELECT 'deactivated'"), [](const Outcome&) { return false; });
            o = c.work(pool);
        });
        io.run();
        EXPECT_EQ(o.error.kind, Error::Kind::Discarded) << o.error.message;
        EXPECT_EQ(t.count(), c.rows);
    }
    EXPECT_FALSE(pool.exec(sql("DROP FUNCTION " + fn)).error);
}

TEST(Transaction, ExecBothPipelinesOnItsOwnConnection) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool pool(cfg);
    ScratchTable t(pool, "txboth");
    const std::string insert = "INSERT INTO " + t.name() + " (id) VALUES ($1)";
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err);
        auto [a, b] = tx->execBoth(sql(insert, {"1"}), sql("SELECT pg_backend_pid()::text"));
        EXPECT_FALSE(a.error) << a.error.message;
        // A later statement of the transaction reports the same pid, so the pair did not borrow a
        // second connection from the pool, where the insert would be outside this transaction.
        EXPECT_EQ(one(b), one(tx->exec(sql("SELECT pg_backend_pid()::text"))));
        EXPECT_FALSE(tx->commit());
    }
    EXPECT_EQ(t.count(), 1);
    {
        auto [tx, err] = pool.begin();
        ASSERT_FALSE(err);
        auto [a, b] = tx->execBoth(sql("SELECT * FROM pgtest_no_such_table"), sql(insert, {"2"}));
        EXPECT_EQ(a.error.sqlstate, "42P01");
        EXPECT_EQ(b.error.sqlstate, "25P02");  // inside a transaction the first failure aborts it
        // The commit reports an error, and the count stays at 1 because row 2 was refused along
        // with the failed transaction.
        EXPECT_TRUE(tx->commit());
    }
    EXPECT_EQ(t.count(), 1);
}

TEST(Transaction, MayOutliveItsPool) {
    PG_CONFIG_OR_SKIP(cfg);
    std::unique_ptr<Transaction> tx;
    {
        Pool pool(cfg);
        auto [t, err] = pool.begin();
        ASSERT_FALSE(err);
        tx = std::move(t);
    }
    // Nothing had been sent when the pool was destroyed, so BEGIN, the statement and COMMIT all
    // run without it. Giving the connection back must work without the pool as well.
    EXPECT_EQ(one(tx->exec(sql("SELECT 'late'"))), "late");
    EXPECT_FALSE(tx->commit());
}

// ---- pool limits ----

TEST(Pool, WaitsForAFreeConnectionThenGivesUp) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    cfg.acquireTimeout = milliseconds(400);
    Pool pool(cfg);

    auto [tx, err] = pool.begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->exec(sql("SELECT 1")).error);

    // Released within the wait: the waiter gets it.
    std::atomic<bool> waiterOk{false};
    std::thread waiter([&] { waiterOk = !pool.exec(sql("SELECT 1")).error; });
    EXPECT_TRUE(harness::eventually([&] { return pool.stats().waiting == 1; }));
    EXPECT_FALSE(tx->commit());
    waiter.join();
    EXPECT_TRUE(waiterOk);

    // Not released: a Connection error once the wait is over.
    auto [tx2, err2] = pool.begin();
    ASSERT_FALSE(err2);
    auto start = Clock::now();
    Outcome o = pool.exec(sql("SELECT 1"));
    EXPECT_EQ(o.error.kind, Error::Kind::Connection);
    EXPECT_GE(since(start), milliseconds(390));
    EXPECT_LT(since(start), milliseconds(10000));  // given up, not waiting on
    auto [tx3, err3] = pool.begin();
    EXPECT_EQ(tx3, nullptr);
    EXPECT_EQ(err3.kind, Error::Kind::Connection);
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST(Pool, IdleConnectionsAreClosed) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.idleTimeout = milliseconds(150);
    cfg.idleCheckEvery = milliseconds(50);
    Pool pool(cfg);
    auto [a, b] = pool.execBoth(sql("SELECT 1"), sql("SELECT 2"));
    ASSERT_FALSE(a.error || b.error);
    EXPECT_EQ(pool.openConnections(), 2u);
    EXPECT_TRUE(harness::eventually([&] { return pool.openConnections() == 0; }));
    EXPECT_EQ(one(pool.exec(sql("SELECT 'reopened'"))), "reopened");
}

TEST(Pool, ConcurrentUseFromManyThreads) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 8;
    Pool pool(cfg);
    ScratchTable t(pool, "concurrent");
    const std::string insert = "INSERT INTO " + t.name() + " (id, v) VALUES ($1, $2)";
    constexpr int kThreads = 32, kRounds = 25;
    std::atomic<int> failures{0}, committed{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            for (int r = 0; r < kRounds; ++r) {
                // Rounds stay below 1000, so ids never collide between threads: thread 2, round 5
                // gives 2005.
                const std::string id = std::to_string(n * 1000 + r);
                auto [tx, err] = pool.begin();
                if (err) {
                    ++failures;
                    continue;
                }
                auto [ins, cnt] = tx->execBoth(sql(insert, {id, "v" + id}), sql("SELECT count(*) FROM " + t.name()));
                if (ins.error || cnt.error) ++failures;
                // Rounds 0, 3 and so on up to 24 are rolled back, 9 of 25. If nothing fails, 32
                // threads commit 16 rows apiece, 512 in total.
                if (r % 3 == 0) {
                    if (tx->rollback()) ++failures;
                } else if (tx->commit()) {
                    ++failures;
                } else {
                    ++committed;
                }
                // The transaction has ended and released its connection before this pair asks for
                // one. Holding one while waiting for another could leave the threads waiting on
                // each other until the acquire timeout.
                auto [page, count] = pool.execBoth(sql("SELECT v FROM " + t.name() + " WHERE id = $1", {id}),
                                                   sql("SELECT count(*) FROM " + t.name()));
                if (page.error || count.error) ++failures;
                // Looks from outside the transaction: a rolled-back id must be missing and a
                // committed one present exactly once.
                if (!page.error && page.result.rows() != (r % 3 == 0 ? 0 : 1)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(t.count(), committed.load());
    EXPECT_LE(pool.openConnections(), 8u);
}

// Requests run as coroutines on a few network threads: every wait of the
// pool (an answer, a free connection, opening one) suspends the coroutine,
// and the thread goes on with the others.
TEST(Pool, CoroutinesOnOneThreadWaitWithoutHoldingIt) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 2;
    Pool pool(cfg);
    ScratchTable t(pool, "coroutines");
    const std::string insert = "INSERT INTO " + t.name() + " (id, v) VALUES ($1, $2)";
    boost::asio::io_context io(1);
    std::atomic<int> live{0}, failures{0}, committed{0}, timedOut{0};
    // Statements in flight, and the ticker's ticks that saw one in flight: a
    // statement that blocked the thread could never be seen in flight.
    int inFlight = 0, ticksDuringWork = 0;
    auto spawn = [&](std::function<void()> fn) {
        ++live;
        platform::fiber::spawn(io, [&live, fn = std::move(fn)] {
            fn();
            --live;
        });
    };
    // Twelve requests share two connections: they open them, wait for them
    // and wait for their answers, all on this one thread.
    for (int n = 0; n < 12; ++n)
        spawn([&, n] {
            const std::string id = std::to_string(n);
            auto [tx, err] = pool.begin();
            if (err) return void(++failures);
            ++inFlight;
            auto [ins, slept] = tx->execBoth(sql(insert, {id, "v" + id}), sql("SELECT pg_sleep(0.02)"));
            --inFlight;
            if (ins.error || slept.error) ++failures;
            if (tx->commit()) return void(++failures);
            ++committed;
            auto [page, count] = pool.execBoth(sql("SELECT v FROM " + t.name() + " WHERE id = $1", {id}),
                                               sql("SELECT count(*) FROM " + t.name()));
            if (page.error || count.error || page.result.rows() != 1) ++failures;
        });
    // A ticker on the same thread: a blocked thread would stall it.
    spawn([&] {
        while (live.load() > 1) {
            platform::fiber::sleepFor(milliseconds(2));
            if (inFlight > 0) ++ticksDuringWork;
        }
    });
    io.run();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(committed.load(), 12);
    EXPECT_EQ(t.count(), 12);
    EXPECT_LE(pool.openConnections(), 2u);
    EXPECT_GT(ticksDuringWork, 0);

    // Both connections held past the acquire bound: a waiting coroutine
    // gives up after it, and the holders' own work still completes.
    cfg.acquireTimeout = milliseconds(300);
    Pool bounded(cfg);
    io.restart();
    for (int n = 0; n < 2; ++n)
        spawn([&] {
            auto [tx, err] = bounded.begin();
            if (err) return void(++failures);
            if (tx->exec(sql("SELECT pg_sleep(0.5)")).error || tx->commit()) ++failures;
        });
    spawn([&] {
        while (bounded.stats().inUse < 2) platform::fiber::sleepFor(milliseconds(1));
        const auto start = Clock::now();
        Outcome o = bounded.exec(sql("SELECT 1"));
        if (o.error.kind == Error::Kind::Connection && since(start) >= milliseconds(290)) ++timedOut;
    });
    io.run();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST(Pool, BrokenConnectionsAreDiscarded) {
    PG_CONFIG_OR_SKIP(cfg);
    cfg.maxConnections = 1;
    Pool pool(cfg);
    // A second pool, because the first has one connection and that is the one to be killed.
    Pool admin(cfg);
    auto terminate = [&](const std::string& pid) {
        // Waits up to 5000 ms for the process to be gone, so the steps that follow start from a
        // connection that is really dead.
        ASSERT_EQ(one(admin.exec(sql("SELECT pg_terminate_backend($1::int, 5000)::text", {pid}))), "true");
    };

    // An idle pooled connection killed by the server.
    const std::string pid1 = backendPid(pool);
    terminate(pid1);
    Outcome first = pool.exec(sql("SELECT pg_backend_pid()::text"));
    if (first.error) {  // allowed: nothing retries a failed statement
        EXPECT_EQ(first.error.kind, Error::Kind::Connection) << first.error.message;
    }
    // At most one call may notice the loss. After it the pool must have dropped the dead
    // connection and opened another, still within its limit of 1.
    const std::string pid2 = backendPid(pool);
    EXPECT_NE(pid2, pid1);
    EXPECT_EQ(pool.openConnections(), 1u);

    // Killed in the middle of a transaction.
    auto [tx, err] = pool.begin();
    ASSERT_FALSE(err);
    const std::string pid3 = backendPid(*tx);
    terminate(pid3);
    EXPECT_EQ(tx->exec(sql("SELECT 1")).error.kind, Error::Kind::Connection);
    // A transaction whose connection is lost stays lost. Moving on to a new connection would run
    // later statements without the earlier ones.
    EXPECT_EQ(tx->exec(sql("SELECT 1")).error.kind, Error::Kind::Connection);
    EXPECT_EQ(tx->commit().kind, Error::Kind::Connection);
    // Lets go of the dead connection, so that its place, the single one in this pool, is free for
    // the next call.
    tx.reset();
    EXPECT_NE(backendPid(pool), pid3);
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST(Pool, TransportFollowsSslmode) {
    PG_CONFIG_OR_SKIP(cfg);
    Pool probe(cfg);
    const std::string pid = backendPid(probe);
    // one() has already failed the test when the server did not answer; the checks below would add
    // nothing but noise.
    if (pid.empty()) return;
    const bool serverHasTls = one(probe.exec(sql("SHOW ssl"))) == "on";
    // Asks the server how this very session is connected, instead of relying on what the client
    // was configured to do.
    const std::string usesTls = "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

    Config plain = cfg;
    plain.sslmode = "disable";
    Pool plainPool(plain);
    EXPECT_EQ(one(plainPool.exec(sql(usesTls))), "false");

    Config tls = cfg;
    tls.sslmode = "require";
    // Given a root certificate, libpq verifies the server's certificate even under require; here
    // only encryption is in question.
    tls.sslrootcert.clear();
    Pool tlsPool(tls);
    Outcome o = tlsPool.exec(sql(usesTls));
    if (serverHasTls) {
        EXPECT_EQ(one(o), "true");
    } else {
        // No quiet fall-back to plain TCP.
        EXPECT_EQ(o.error.kind, Error::Kind::Connection);
        EXPECT_NE(o.error.message.find("SSL"), std::string::npos) << o.error.message;
    }
}

}  // namespace
