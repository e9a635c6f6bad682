#pragma once
// PostgreSQL over libpq: a lazily opening connection pool, statements with
// bound text parameters (each distinct text prepared once per connection),
// and transactions whose BEGIN travels with their first statement. Every
// wait suspends the calling coroutine (docs/execution.md has the model and
// the guard's check-ahead contract).
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/pg/sqlstate.hpp"

namespace platform::pg {

// Every failure of this layer and of the query layer above it. Callers tell
// the kinds apart; `message` is what gets logged.
struct [[nodiscard]] Error {
    enum class Kind : uint8_t {
        None,
        Connection,    // no connection could be had, or it broke
        Postgres,      // the server refused the statement; see sqlstate
        NoRows,        // a select into one record found no row
        MultipleRows,  // ... found more than one
        NotARelation,  // a join named no relation of the entity
        NoPrimaryKey,  // first-by-key on a table without a key
        Refused,       // refused before reaching the database (e.g. update without condition)
        Discarded,     // the request's check ahead refused it: its work was not kept (see sendAhead)
    };
    Kind kind = Kind::None;
    std::string message;
    std::string sqlstate;  // five characters for Postgres errors

    explicit operator bool() const { return kind != Kind::None; }
    // Whether the server's SQLSTATE is the code, or in the class, that
    // `codeOrClass` names (a name of pg::sqlstate).
    bool is(std::string_view codeOrClass) const { return ::platform::pg::sqlstate::matches(sqlstate, codeOrClass); }
    static Error none() { return {}; }
};

// Settings of the pool, filled from DATABASE_URL.
struct Config {
    // Several hosts (and as many ports) are comma-separated lists, tried in
    // turn by libpq.
    std::string host;  // empty: the local host
    std::string port = "5432";
    std::string user = "postgres";
    std::string password;
    std::string dbname;
    std::string sslmode = "require";  // libpq's sslmode: disable, require, verify-ca, verify-full
    std::string sslrootcert;          // CA bundle file for verify-ca/verify-full (the system's trusted roots)
    std::string applicationName;
    std::string targetSessionAttrs;  // libpq's target_session_attrs; empty: not sent
    int connectTimeoutSeconds = 5;
    size_t maxConnections = 10;  // per pool; startup sets ten per processor
    std::chrono::milliseconds acquireTimeout{30'000};
    std::chrono::milliseconds idleTimeout{300'000};
    std::chrono::milliseconds idleCheckEvery{60'000};
    // Prepared statements kept per connection (LRU). 0: every statement is
    // sent unnamed and no DEALLOCATE is ever sent, so nothing depends on
    // the server session: what a transaction-mode pooler needs.
    size_t statementCacheSize = 256;
    // How long a request that finds no writable server waits for one, when
    // the pool had a writable connection at most this long ago (a failover
    // may be under way). 0: it fails at once.
    std::chrono::milliseconds failoverWait{10'000};
};

// One parameter in text format; nullopt is SQL NULL.
struct Param {
    std::optional<std::string> value;
    Oid type = 0;  // 0: the server infers it
};

// A statement to send. Built as a Statement it counts as one that may write
// or lock (whatever its text says: `SELECT f()` may call a function that
// writes), so the guard's check is answered before it is sent. Only a Read
// may travel ahead of that answer; the mark is given where the statement is
// built and kept by every copy (so a Read's text is only ever changed for
// another read's).
class Statement {
public:
    Statement() = default;
    Statement(std::string text, std::vector<Param> values = {}) : sql(std::move(text)), params(std::move(values)) {}

    std::string sql;
    std::vector<Param> params;

    // Built as a Read: it neither writes nor locks.
    bool readOnly() const { return readOnly_; }

protected:
    struct ReadOnly {};
    Statement(ReadOnly, std::string text, std::vector<Param> values)
        : sql(std::move(text)), params(std::move(values)), readOnly_(true) {}

private:
    bool readOnly_ = false;
};

// A statement that only reads: no write, no row lock, no function that
// writes or takes a lock. When the guard's check refuses the request, its
// rows are thrown away and nothing of it stays. Settings local to the
// transaction (SET TRANSACTION, set_config(..., true)) count as reads:
// the rollback of a refused request undoes them.
class Read final : public Statement {
public:
    Read(std::string text, std::vector<Param> values = {})
        : Statement(ReadOnly{}, std::move(text), std::move(values)) {}
};

// A successful statement's rows, read in place (no copy of the row data).
class Result {
public:
    Result() = default;
    explicit Result(PGresult* r) : r_(r, &PQclear) {}
    int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
    int cols() const { return r_ ? PQnfields(r_.get()) : 0; }
    bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
    std::string_view get(int row, int col) const {
        return {PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col))};
    }
    std::string_view name(int col) const { return PQfname(r_.get(), col); }
    int64_t affected() const;  // rows affected by INSERT/UPDATE/DELETE
    // The command tag, e.g. "INSERT 0 1"; "ROLLBACK" for a COMMIT that kept nothing.
    std::string_view command() const { return r_ ? std::string_view(PQcmdStatus(r_.get())) : std::string_view(); }
    explicit operator bool() const { return r_ != nullptr; }

private:
    std::shared_ptr<PGresult> r_;
};

struct [[nodiscard]] Outcome {
    Error error;
    Result result;
};

// The outcomes of execBoth, in the order of its statements.
struct [[nodiscard]] Both {
    Outcome a;
    Outcome b;
};

// Where statements run: the pool (each statement borrows a connection for
// its own duration) or an open transaction (its one connection).
class Executor {
public:
    virtual ~Executor() = default;
    virtual Outcome exec(const Statement& st) = 0;
    // Two independent statements; the pool runs them at the same time on two
    // connections, a transaction runs them pipelined on its own connection
    // with a sync point between them so the first's failure leaves the second
    // to stand or fall on its own (outside a transaction).
    virtual Both execBoth(const Statement& a, const Statement& b) = 0;
};

class Pool;
class Connection;

// RAII transaction. begin() borrows one connection (opening it if needed);
// BEGIN itself is sent in one round trip with the first statement. The
// destructor rolls back unless commit() ran.
//
// commit() reports whether the work was kept: when a statement of the
// transaction failed, the server ends it with a rollback and commit()
// returns an error (Postgres, SQLSTATE 25P02) rather than success; when a
// statement was refused before reaching the server, commit() rolls back
// and returns a Refused error. After commit() or rollback() the
// transaction is over: rollback() then does nothing, a second commit()
// after a successful one does nothing, exec() is refused.
// A transaction may outlive its Pool object; its connection is then closed.
class Transaction final : public Executor {
    struct Key {
        explicit Key() = default;
    };
    struct Impl;

public:
    // Only Pool::begin() can make the key.
    Transaction(Key, std::unique_ptr<Impl> impl);
    ~Transaction() override;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Outcome exec(const Statement& st) override;
    Both execBoth(const Statement& a, const Statement& b) override;
    [[nodiscard]] Error commit();
    Error rollback();
    // For a transaction whose first statement is also its last: that
    // statement takes the COMMIT along in its round trip, whatever its
    // outcome, and commit() then reports that COMMIT without sending
    // anything (a failed statement still makes it keep nothing, 25P02).
    // Applies to the next exec() only, and only while nothing has been sent.
    void commitWithNext();

private:
    friend class Pool;
    std::unique_ptr<Impl> impl_;
};

// What Pool::begin answers: the transaction, or why none could be had.
struct [[nodiscard]] Begun {
    std::unique_ptr<Transaction> tx;
    Error error;
};

struct [[nodiscard]] PoolStats {
    size_t open = 0;   // idle, borrowed and being opened
    size_t inUse = 0;  // borrowed (by a statement or a transaction) or being opened
    size_t idle = 0;
    size_t waiting = 0;  // callers waiting for one to become free
};

// When the server refuses a new connection for lack of slots (SQLSTATE
// 53300), the pool keeps to the connections it has for a while (250 ms,
// doubled while refusals go on, up to 5 s) and then grows again step by
// step: callers wait for a connection held by others instead of failing;
// only when it has none at all do they fail at once (Kind::Connection).
//
// When no writable server can be had (see failover.hpp) while a failover
// may be under way (the pool held a writable connection within
// Config::failoverWait), a caller inside a request keeps trying to open a
// connection for up to that long before it fails. Sessions that start on a
// standby, and those cut or refused as read-only, are closed, never reused.
class Pool final : public Executor {
public:
    explicit Pool(Config cfg);
    ~Pool() override;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    Outcome exec(const Statement& st) override;
    Both execBoth(const Statement& a, const Statement& b) override;

    // Fails (Kind::Connection) when no connection can be had within the
    // acquire timeout or opening one fails.
    Begun begin();
    // Connections currently open (idle and borrowed).
    size_t openConnections() const;
    PoolStats stats() const;

    // Readiness: a pooled connection (reused or newly opened) answers, all
    // within `within`, that it may write (the server is neither in recovery
    // nor read-only). A connection that misses the deadline or may not
    // write is closed, not reused. It never waits for a failover.
    Error check(std::chrono::milliseconds within);

    const Config& config() const;

private:
    friend void sendAhead(Pool& pool, Statement check, std::function<bool(Outcome)> decide);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A check that decides whether the current request may go on (the bearer
// guard's account lookup), sent with the request's first database work in
// the same round trip instead of one of its own. When that work is only
// Reads, the check travels ahead of it in one pipeline; before anything
// else (a write, a lock, another pool) the check is sent alone and its
// answer awaited, so no write is ever sent before the check has passed.
// An answer of the request that comes before any database work settles the
// check first (settleAhead).
//
// `decide` gets the check's outcome (also an error: the connection failed
// or none could be had) and says whether the request may go on; when it may
// not, it answers the request itself. Then the work that travelled with it
// is discarded (Kind::Discarded, its transaction rolled back), and every
// later statement, transaction or commit of the request is refused the same
// way without reaching the database.
// Inside a coroutine the check waits for the request's first work; outside
// one it is sent at once and decided before sendAhead returns.
void sendAhead(Pool& pool, Statement check, std::function<bool(Outcome)> decide);

// Sends a pending check alone and lets it decide; nothing when none is
// pending. For code that answers a request: its answer may go out only once
// the check has passed.
void settleAhead();

}  // namespace platform::pg
