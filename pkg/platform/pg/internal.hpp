#pragma once
// Internal to this layer: what its files share (the session with its
// statement cache, the pipeline, the pool's state and the check ahead).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/pg/attempt.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace platform::pg::detail {

using Steady = std::chrono::steady_clock;

struct PGconnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnClose>;

struct PGresultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultClear>;

std::string chomp(const char* s);
Error connectionError(std::string message);
Error refusedError(std::string message);
Error serverError(const PGresult* r);
// Whether a statement may be sent at all (its parameters fit libpq's limits).
Error validate(const Statement& st);

// One server session: the libpq connection and its prepared statements.
class Conn {
public:
    Conn(PGconnPtr pg, size_t cacheCap) : pg_(std::move(pg)), watch_(PQsocket(pg_.get())), cap_(cacheCap) {}

    PGconn* raw() const { return pg_.get(); }
    // The session's socket, registered with the event loops that wait on it
    // for as long as the session lasts.
    fiber::Watch& watch() { return watch_; }
    const fiber::Watch& watch() const { return watch_; }
    size_t cacheCap() const { return cap_; }

    // Fit to go back to the pool: not broken and not inside a transaction
    // (a caller that ran BEGIN through the pool would otherwise leak it).
    bool reusable() const {
        return !broken && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
    }

    // Prepared name for this text, marking it the most recently used.
    const std::string* cached(const std::string& key);

    std::string newName() { return "s" + std::to_string(++counter_); }

    void remember(std::string key, std::string name);

    // The server no longer has (or can no longer use) the statement.
    void forget(const std::string& key, bool deallocate);

    std::vector<std::string> takeDeallocations() { return std::exchange(dealloc_, {}); }

    bool broken = false;
    // Known to take writes: the server said so at the start of the session,
    // or a write or commit on it succeeded.
    bool writable = false;
    Steady::time_point lastUsed{};

private:
    struct Entry {
        std::string key;
        std::string name;
    };
    PGconnPtr pg_;
    fiber::Watch watch_;  // goes before the session does
    size_t cap_;
    std::list<Entry> lru_;  // front: most recently used
    // Keys view the strings inside the list nodes, which never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::vector<std::string> dealloc_;
    uint64_t counter_ = 0;
};

// Statements queued on one connection's pipeline and sent in one flush,
// then read back in order. A Sync closes each segment: a failure skips the
// rest of its own segment only.
class Batch {
public:
    Batch(Conn& c, size_t slots) : c_(c), outs_(slots) {}

    void deallocations();
    void control(const char* sql, int slot);
    void statement(const Statement& st, int slot);
    void sync();

    bool done() const { return failed_ || next_ == items_.size(); }
    bool flushing() const { return flushing_; }
    int socket() const { return PQsocket(c_.raw()); }
    fiber::Watch& watch() { return c_.watch(); }

    // Sends what is pending and reads every result already received.
    void step();

    void consume() {
        if (!PQconsumeInput(c_.raw())) fail();
    }

    void fail(const char* why = nullptr);

    // After the pipeline has been read: when the session is gone, every
    // statement without a result failed for that reason.
    void finish();

    bool lost() const { return lost_; }
    Outcome take(size_t slot) { return std::move(outs_[slot]); }

private:
    struct Item {
        enum class Kind : uint8_t { Prepare, Command, Sync };
        Kind kind;
        int slot;          // outcome index, -1: result not wanted
        std::string key;   // statement-cache key (Prepare, prepared Command)
        std::string name;  // prepared name (Prepare)
    };

    void sendFailed();
    void onResult(PGresult* raw);

    Conn& c_;
    std::vector<Outcome> outs_;
    std::vector<Item> items_;
    size_t next_ = 0;
    bool gotResult_ = false;
    bool flushing_ = true;
    bool failed_ = false;
    bool lost_ = false;
    std::string failure_;
    Error segmentError_;
};

// Drives one or two pipelines to their end; the server works on both at
// once. Inside a coroutine only the coroutine waits for the sockets, else
// the calling thread does.
// With a deadline, pipelines still unfinished then fail, and their
// connections are not used again (their state is unknown).
void drive(std::initializer_list<Batch*> batches, std::optional<Steady::time_point> deadline = {});

// A session for the caller, or why none could be had (neither, when
// PoolState::acquire was told not to wait and none was free).
struct [[nodiscard]] Acquired {
    std::unique_ptr<Conn> conn;
    Error error;
};

// Opens one session, giving up at `deadline` (none: wait as long as the
// connect timeout allows).
Acquired openConn(const Config& cfg, std::optional<Steady::time_point> deadline = {});

// An idle session the server has closed (restart, pg_terminate_backend,
// idle timeout) has its goodbye waiting on the socket: read it now rather
// than fail the next statement.
bool stillAlive(Conn& c);

// Whether the session's server takes writes now: one round trip. A server
// that is read-only without being in recovery was set so, and no failover
// will change that: `settled` says so.
Error probeWritable(Conn& c, bool& settled);

struct PoolState {
    explicit PoolState(Config c) : cfg(std::move(c)) {}

    // How long the pool holds back after the server refused a connection
    // for lack of slots: doubled while refusals go on, up to the maximum.
    static constexpr std::chrono::milliseconds kFirstBackoff{250}, kMaxBackoff{5'000};

    const Config cfg;
    std::mutex mu;
    fiber::ConditionVariable freed;           // a connection came back or a slot opened
    std::condition_variable wake;             // the reaper's sleep; ends on close
    std::vector<std::unique_ptr<Conn>> idle;  // back: most recently used
    size_t open = 0;                          // idle + borrowed + being opened
    size_t borrowed = 0;
    size_t waiting = 0;  // callers waiting for a connection
    bool closing = false;
    // After a refusal for lack of server slots the pool keeps to `ceiling`
    // connections (what the server did give) until `holdUntil`; then the
    // ceiling doubles, and a new refusal lowers it again.
    size_t ceiling = SIZE_MAX;
    Steady::time_point holdUntil{};
    std::chrono::milliseconds backoff = kFirstBackoff;
    // The last moment the pool held a connection known to be writable
    // (when it was used, or when it was found gone); none before the first.
    std::optional<Steady::time_point> lastWritable;

    // How long a request waits between attempts to open a connection while
    // it waits for a writable server.
    static constexpr std::chrono::milliseconds kFirstFailoverPause{50}, kMaxFailoverPause{500};

    // With `mu` held.
    void noteWritable(const Conn& c) {
        if (c.writable) lastWritable = Steady::now();
    }

    // With `mu` held, after opening a connection failed for want of a
    // writable server: whether to try again. The wait begins when the pool
    // had a writable connection within the failover wait (a failover may be
    // under way) and lasts the failover wait from then, or until `deadline`.
    bool rideFailover(std::optional<Steady::time_point>& since, Steady::time_point deadline) const {
        const auto now = Steady::now();
        if (cfg.failoverWait.count() <= 0) return false;
        if (!since) {
            if (!lastWritable || now - *lastWritable > cfg.failoverWait) return false;
            since = now;
        }
        return now < std::min(*since + cfg.failoverWait, deadline);
    }

    size_t configured() const { return std::max<size_t>(cfg.maxConnections, 1); }

    // The current limit; lifts the ceiling step by step once its hold is over.
    size_t limit(Steady::time_point now) {
        if (ceiling >= configured()) return configured();
        if (now >= holdUntil) {
            ceiling = std::max<size_t>(ceiling * 2, ceiling + 1);
            holdUntil = now + backoff;
            if (ceiling >= configured()) {
                ceiling = SIZE_MAX;
                backoff = kFirstBackoff;
                return configured();
            }
        }
        return ceiling;
    }

    void refused(Steady::time_point now) {
        backoff = ceiling < configured() ? std::min(backoff * 2, kMaxBackoff) : kFirstBackoff;
        ceiling = open;
        holdUntil = now + backoff;
    }

    // wait = false: an idle connection or a newly opened one, but never a
    // wait for a borrowed one to come back (nullptr and no error then).
    // `within` bounds the whole acquisition (default: the acquire timeout).
    // A connection for the caller; for a request run again after a cut, one
    // that was seen to take writes. Behind a pooler the connection itself
    // opens even while no server can be had: only a statement finds out.
    Acquired acquire(bool wait, std::optional<std::chrono::milliseconds> within = {});

    Acquired acquireAny(bool wait, std::optional<std::chrono::milliseconds> within);

    void release(std::unique_ptr<Conn> c);

    // With `mu` held and `idle` not empty: the most recently used idle
    // connection whose socket is registered with the caller's event loop
    // already (moving a registration costs system calls), else the most
    // recently used one.
    std::unique_ptr<Conn> takeIdle();

    void reapLoop();
};

// One statement on a pooled connection; with `check`, that statement goes
// first in the same pipeline (its own segment) and its outcome to `checked`.
Outcome execPooled(PoolState& s, const Statement& st, const Statement* check = nullptr, Outcome* checked = nullptr);

// ---- the check ahead of a request's work ----

Error discardedError();

// Kept in the request's coroutine from sendAhead until the coroutine ends.
struct AheadState {
    enum class State : uint8_t { Pending, Deciding, Passed, Refused };
    std::shared_ptr<PoolState> pool;
    Statement check;
    std::function<bool(Outcome)> decide;
    State state = State::Pending;

    void settle(Outcome o) {
        // An answer that `decide` writes settles nothing again.
        state = State::Deciding;
        bool pass = false;
        try {
            pass = decide(std::move(o));
        } catch (...) {
            state = State::Refused;
            throw;
        }
        state = pass ? State::Passed : State::Refused;
    }
};

AheadState* currentAhead();
AheadState* pendingAhead();
bool refusedAhead();

// On a connection the caller holds already (a transaction's): waiting for
// a second one while holding it could starve the pool when every holder
// does the same.
void settleOn(AheadState& a, Conn& c);
void settleAlone(AheadState& a);

// Before work on `pool`: the pending check that may travel with it (the
// work is only Reads, on the check's pool: when the check refuses, their
// rows are thrown away and nothing of them stays), or null, after the
// check has been sent alone and decided when it may not.
template <class OnlyReads>
AheadState* aheadFor(const PoolState* pool, OnlyReads onlyReadsWork) {
    AheadState* a = pendingAhead();
    if (!a) return nullptr;
    if (a->pool.get() == pool && onlyReadsWork() && !validate(a->check)) return a;
    settleAlone(*a);
    return nullptr;
}

}  // namespace platform::pg::detail

namespace platform::pg {

struct Pool::Impl {
    std::shared_ptr<detail::PoolState> state;
    std::thread reaper;
};

}  // namespace platform::pg
