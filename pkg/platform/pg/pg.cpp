#include "pkg/platform/pg/pg.hpp"

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/pg/attempt.hpp"
#include "pkg/platform/pg/failover.hpp"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::pg {

int64_t Result::affected() const {
    if (!r_) return 0;
    const char* s = PQcmdTuples(r_.get());
    int64_t n = 0;
    std::from_chars(s, s + std::strlen(s), n);
    return n;
}

namespace {

using Steady = std::chrono::steady_clock;

struct PGconnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnClose>;

struct PGresultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultClear>;

// Server notices (e.g. "relation already exists, skipping") are not errors;
// libpq would print them on stderr, which is the process log.
void ignoreNotice(void*, const char*) {}

std::string chomp(const char* s) {
    std::string out = s ? s : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Error connectionError(std::string message) { return {Error::Kind::Connection, std::move(message), {}}; }
Error refusedError(std::string message) { return {Error::Kind::Refused, std::move(message), {}}; }

Error serverError(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    Error e{Error::Kind::Postgres, {}, state ? state : ""};
    if (state && primary) {
        e.message = severity ? severity : "ERROR";
        e.message += " #";
        e.message += state;
        e.message += ' ';
        e.message += primary;
    } else {
        e.message = chomp(PQresultErrorMessage(r));
    }
    return e;
}

// Checked before anything is sent, so a statement is either sent whole or
// not at all. libpq reads text parameters up to their first NUL: a value
// holding one would be stored cut short without any error.
Error validate(const Statement& st) {
    if (st.params.size() > 65535) return refusedError("a statement takes at most 65535 parameters");
    for (const Param& p : st.params)
        if (p.value && p.value->find('\0') != std::string::npos)
            return refusedError("a parameter value contains a NUL character");
    return {};
}

// One server session: the libpq connection and its prepared statements.
class Conn {
public:
    Conn(PGconnPtr pg, size_t cacheCap) : pg_(std::move(pg)), cap_(cacheCap) {}

    PGconn* raw() const { return pg_.get(); }
    size_t cacheCap() const { return cap_; }

    // Fit to go back to the pool: not broken and not inside a transaction
    // (a caller that ran BEGIN through the pool would otherwise leak it).
    bool reusable() const {
        return !broken && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
    }

    // Prepared name for this text, marking it the most recently used.
    const std::string* cached(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return &it->second->name;
    }

    std::string newName() { return "s" + std::to_string(++counter_); }

    void remember(std::string key, std::string name) {
        if (index_.count(key) != 0) {
            // Prepared twice in one pipeline: keep the first.
            dealloc_.push_back(std::move(name));
            return;
        }
        lru_.push_front(Entry{std::move(key), std::move(name)});
        index_.emplace(lru_.front().key, lru_.begin());
        while (lru_.size() > cap_) {
            // The server side is dropped at the next pipeline that starts
            // outside a transaction: a DEALLOCATE sent now could land in an
            // aborted transaction and fail.
            Entry& last = lru_.back();
            dealloc_.push_back(std::move(last.name));
            index_.erase(last.key);
            lru_.pop_back();
        }
    }

    // The server no longer has (or can no longer use) the statement.
    void forget(const std::string& key, bool deallocate) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        auto node = it->second;
        index_.erase(it);
        if (deallocate) dealloc_.push_back(std::move(node->name));
        lru_.erase(node);
    }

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

    void deallocations() {
        auto names = c_.takeDeallocations();
        if (names.empty()) return;
        for (const std::string& n : names) control(("DEALLOCATE " + n).c_str(), -1);
        sync();
    }

    void control(const char* sql, int slot) {
        if (failed_) return;
        if (!PQsendQueryParams(c_.raw(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) return sendFailed();
        items_.push_back(Item{Item::Kind::Command, slot, {}, {}});
    }

    void statement(const Statement& st, int slot) {
        if (failed_) return;
        const int n = static_cast<int>(st.params.size());
        std::vector<const char*> values(st.params.size());
        std::vector<Oid> types(st.params.size());
        bool typed = false;
        for (size_t i = 0; i < st.params.size(); ++i) {
            values[i] = st.params[i].value ? st.params[i].value->c_str() : nullptr;
            types[i] = st.params[i].type;
            typed = typed || types[i] != 0;
        }
        const Oid* typesPtr = typed ? types.data() : nullptr;
        if (c_.cacheCap() == 0) {
            if (!PQsendQueryParams(c_.raw(), st.sql.c_str(), n, typesPtr, values.data(), nullptr, nullptr, 0))
                return sendFailed();
            items_.push_back(Item{Item::Kind::Command, slot, {}, {}});
            return;
        }
        // Declared parameter types shape the prepared statement, so they
        // are part of its identity. SQL text never holds a NUL.
        std::string key = st.sql;
        if (typed) {
            key += '\0';
            for (Oid t : types) key += std::to_string(t) + ',';
        }
        std::string name;
        if (const std::string* known = c_.cached(key)) {
            name = *known;
        } else {
            name = c_.newName();
            if (!PQsendPrepare(c_.raw(), name.c_str(), st.sql.c_str(), n, typesPtr)) return sendFailed();
            items_.push_back(Item{Item::Kind::Prepare, -1, key, name});
        }
        if (!PQsendQueryPrepared(c_.raw(), name.c_str(), n, values.data(), nullptr, nullptr, 0)) return sendFailed();
        items_.push_back(Item{Item::Kind::Command, slot, std::move(key), {}});
    }

    void sync() {
        if (failed_) return;
        if (!PQpipelineSync(c_.raw())) return sendFailed();
        items_.push_back(Item{Item::Kind::Sync, -1, {}, {}});
    }

    bool done() const { return failed_ || next_ == items_.size(); }
    bool flushing() const { return flushing_; }
    int socket() const { return PQsocket(c_.raw()); }

    // Sends what is pending and reads every result already received.
    void step() {
        if (done()) return;
        if (flushing_) {
            int f = PQflush(c_.raw());
            if (f < 0) return fail();
            flushing_ = f == 1;
        }
        while (!done()) {
            if (PQstatus(c_.raw()) != CONNECTION_OK) return fail();
            if (PQisBusy(c_.raw())) return;
            onResult(PQgetResult(c_.raw()));
        }
    }

    void consume() {
        if (!PQconsumeInput(c_.raw())) fail();
    }

    void fail(const char* why = nullptr) {
        if (failed_) return;
        failed_ = true;
        failure_ = why ? why : chomp(PQerrorMessage(c_.raw()));
        if (failure_.empty()) failure_ = "the database connection was lost";
    }

    // After the pipeline has been read: when the session is gone, every
    // statement without a result failed for that reason.
    void finish() {
        lost_ = failed_ || PQstatus(c_.raw()) != CONNECTION_OK;
        if (!lost_) return;
        c_.broken = true;
        detail::noteCut();
        if (failure_.empty()) failure_ = chomp(PQerrorMessage(c_.raw()));
        if (failure_.empty()) failure_ = "the database connection was lost";
        for (Outcome& o : outs_) {
            if (o.result && !o.error) continue;
            std::string msg = o.error ? o.error.message : failure_;
            o = Outcome{connectionError(std::move(msg)), {}};
        }
    }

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

    void sendFailed() {
        fail();
        flushing_ = false;
    }

    void onResult(PGresult* raw) {
        Item& it = items_[next_];
        PGresultPtr r(raw);
        if (it.kind == Item::Kind::Sync) {
            if (!r || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) return fail();
            segmentError_ = {};
            ++next_;
            return;
        }
        if (!r) {
            // The end of one statement's results.
            if (!gotResult_) return fail();
            gotResult_ = false;
            ++next_;
            return;
        }
        gotResult_ = true;
        Outcome* out = it.slot >= 0 ? &outs_[static_cast<size_t>(it.slot)] : nullptr;
        switch (PQresultStatus(r.get())) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                if (it.kind == Item::Kind::Prepare) {
                    c_.remember(std::move(it.key), std::move(it.name));
                } else if (out && !out->error) {
                    out->result = Result(r.release());
                }
                return;
            case PGRES_FATAL_ERROR: {
                Error e = serverError(r.get());
                if (noWritableServer(e)) {
                    // A server that refuses writes or is going away: this
                    // session is never given out again.
                    c_.broken = true;
                    detail::noteCut();
                }
                if (it.kind == Item::Kind::Command && !it.key.empty()) {
                    // 26000: the session lost the statement (e.g. DEALLOCATE
                    // ALL); 0A000 includes a plan whose result type changed
                    // under a schema change. Prepare afresh next time.
                    if (e.is(sqlstate::kInvalidSqlStatementName)) c_.forget(it.key, false);
                    if (e.is(sqlstate::kFeatureNotSupported)) c_.forget(it.key, true);
                }
                if (!segmentError_) segmentError_ = e;
                if (out) *out = Outcome{std::move(e), {}};
                return;
            }
            case PGRES_PIPELINE_ABORTED:
                if (out) {
                    Error e = segmentError_;
                    if (!e) e = Error{Error::Kind::Postgres, "statement skipped after an earlier failure", {}};
                    *out = Outcome{std::move(e), {}};
                }
                return;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                // The session now waits for COPY data this layer never
                // sends; it cannot be used any more.
                if (out) *out = Outcome{refusedError("COPY is not supported"), {}};
                c_.broken = true;
                return fail();
            default: return fail();
        }
    }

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
void drive(std::initializer_list<Batch*> batches, std::optional<Steady::time_point> deadline = {}) {
    for (;;) {
        fiber::FdWait fds[2];
        Batch* owners[2];
        size_t n = 0;
        for (Batch* b : batches) {
            b->step();
            if (b->done()) continue;
            int fd = b->socket();
            if (fd < 0) {
                b->fail();
                continue;
            }
            fds[n] = fiber::FdWait{fd, b->flushing(), false};
            owners[n++] = b;
        }
        if (n == 0) break;
        // Without a deadline statements run to their end; a dead peer is
        // found by TCP keep-alive.
        if (!fiber::waitFds(fds, n, deadline)) {
            for (size_t i = 0; i < n; ++i) owners[i]->fail("the database did not answer in time");
            break;
        }
        for (size_t i = 0; i < n; ++i)
            if (fds[i].ready) owners[i]->consume();
    }
    for (Batch* b : batches) b->finish();
}

// Startup errors come in libpq's verbose form so that their SQLSTATE can be
// read (there is no result to ask): "FATAL:  53300: sorry, ..." plus a
// LOCATION line. Gives the SQLSTATE and the message in the usual form.
std::string plainStartupError(const std::string& verbose, std::string& sqlstate) {
    std::string out;
    size_t pos = 0;
    while (pos < verbose.size()) {
        size_t end = verbose.find('\n', pos);
        if (end == std::string::npos) end = verbose.size();
        std::string line = verbose.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("LOCATION:", 0) == 0) continue;
        for (const char* severity : {"FATAL:  ", "ERROR:  "}) {
            size_t at = line.find(severity);
            if (at == std::string::npos) continue;
            const size_t code = at + std::strlen(severity);
            if (line.size() < code + 7 || line.compare(code + 5, 2, ": ") != 0) continue;
            if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(code),
                             line.begin() + static_cast<std::ptrdiff_t>(code + 5),
                             [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'); }))
                continue;
            sqlstate = line.substr(code, 5);
            line.erase(code, 7);
            break;
        }
        if (!out.empty()) out += '\n';
        out += line;
    }
    return chomp(out.c_str());
}

// Opens one session, giving up at `deadline` (none: wait as long as the
// connect timeout allows).
std::pair<std::unique_ptr<Conn>, Error> openConn(const Config& cfg, std::optional<Steady::time_point> deadline = {}) {
    const std::string host = cfg.host.empty() ? "localhost" : cfg.host;  // a list is passed on as it is
    const std::string timeout = std::to_string(cfg.connectTimeoutSeconds);
    std::vector<const char*> keys, values;
    auto add = [&](const char* k, const char* v) {
        keys.push_back(k);
        values.push_back(v);
    };
    add("host", host.c_str());
    add("port", cfg.port.c_str());
    add("user", cfg.user.c_str());
    if (!cfg.password.empty()) add("password", cfg.password.c_str());
    add("dbname", cfg.dbname.c_str());
    add("sslmode", cfg.sslmode.c_str());
    if (!cfg.sslrootcert.empty()) add("sslrootcert", cfg.sslrootcert.c_str());
    // GSS encryption would be tried before TLS; the URL's sslmode alone
    // decides the transport.
    add("gssencmode", "disable");
    if (!cfg.applicationName.empty()) add("application_name", cfg.applicationName.c_str());
    add("connect_timeout", timeout.c_str());
    if (!cfg.targetSessionAttrs.empty()) add("target_session_attrs", cfg.targetSessionAttrs.c_str());
    add("keepalives", "1");
    add("keepalives_idle", "300");
    add("client_encoding", "UTF8");
    add(nullptr, nullptr);
    if (cfg.connectTimeoutSeconds > 0) {
        const auto own = Steady::now() + std::chrono::seconds(cfg.connectTimeoutSeconds);
        if (!deadline || own < *deadline) deadline = own;
    }
    auto failed = [](PGconn* pg) {
        std::string state;
        std::string text = plainStartupError(chomp(PQerrorMessage(pg)), state);
        Error e = connectionError("could not connect to the database: " + text);
        e.sqlstate = std::move(state);
        return std::pair<std::unique_ptr<Conn>, Error>{nullptr, std::move(e)};
    };
    // expand_dbname = 0: the database name is only ever a name, never a
    // connection string of its own. Opened step by step so that the
    // verbosity can be set before the server answers.
    PGconnPtr pg(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!pg) return {nullptr, connectionError("could not connect to the database: out of memory")};
    if (PQstatus(pg.get()) == CONNECTION_BAD) return failed(pg.get());
    PQsetErrorVerbosity(pg.get(), PQERRORS_VERBOSE);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) return failed(pg.get());
        if (deadline && Steady::now() >= *deadline)
            return {nullptr, connectionError("could not connect to the database: timeout expired")};
        const bool writing = st != PGRES_POLLING_READING;
        fiber::FdWait w{PQsocket(pg.get()), writing, false, !writing};
        if (w.fd < 0) return failed(pg.get());
        if (fiber::waitFds(&w, 1, deadline)) st = PQconnectPoll(pg.get());
    }
    PQsetErrorVerbosity(pg.get(), PQERRORS_DEFAULT);
    // Servers from 14 on report at the start whether they are a standby and
    // read-only. A standby in recovery (a failover not finished, a balancer
    // routing to the old node) can take no write at all: refused like a
    // server that is down, so that the caller waits for the new leader.
    const char* standby = PQparameterStatus(pg.get(), "in_hot_standby");
    const char* readOnly = PQparameterStatus(pg.get(), "default_transaction_read_only");
    if (standby && std::strcmp(standby, "on") == 0)
        return {nullptr, connectionError("could not connect to the database: the server is a standby in recovery")};
    const bool writable = standby && readOnly && std::strcmp(readOnly, "off") == 0;
    PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
    if (PQsetnonblocking(pg.get(), 1) != 0 || PQenterPipelineMode(pg.get()) != 1)
        return {nullptr,
                connectionError("could not set up the database connection: " + chomp(PQerrorMessage(pg.get())))};
    auto conn = std::make_unique<Conn>(std::move(pg), cfg.statementCacheSize);
    conn->writable = writable;
    return {std::move(conn), Error{}};
}

// An idle session the server has closed (restart, pg_terminate_backend,
// idle timeout) has its goodbye waiting on the socket: read it now rather
// than fail the next statement.
bool stillAlive(Conn& c) {
    PGconn* pg = c.raw();
    for (int i = 0; i < 4; ++i) {
        if (PQstatus(pg) != CONNECTION_OK) return false;
        pollfd p{PQsocket(pg), POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (r == 0) return true;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!PQconsumeInput(pg)) return false;
    }
    return PQstatus(pg) == CONNECTION_OK;
}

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
    std::pair<std::unique_ptr<Conn>, Error> acquire(bool wait, std::optional<std::chrono::milliseconds> within = {}) {
        auto got = acquireAny(wait, within);
        detail::Attempt* a = wait && !within ? detail::currentAttempt(false) : nullptr;
        if (!got.first || !a || !a->probe) return got;
        const auto deadline = Steady::now() + cfg.acquireTimeout;
        auto pause = kFirstFailoverPause;
        for (;;) {
            bool settled = false;
            Error e = probeWritable(*got.first, settled);
            if (!e) {
                a->probe = false;
                return got;
            }
            got.first->broken = true;
            release(std::move(got.first));
            bool ride = false;
            if (noWritableServer(e) && !settled) {
                std::lock_guard lk(mu);
                ride = rideFailover(a->failoverSince, deadline);
            }
            if (!ride) {
                if (noWritableServer(e)) detail::noteCut();
                return {nullptr, std::move(e)};
            }
            fiber::sleepFor(pause);
            pause = std::min(pause * 2, kMaxFailoverPause);
            got = acquireAny(wait, within);
            if (!got.first) return got;
        }
    }

    std::pair<std::unique_ptr<Conn>, Error> acquireAny(bool wait, std::optional<std::chrono::milliseconds> within) {
        const auto budget = within ? *within : cfg.acquireTimeout;
        const auto deadline = Steady::now() + budget;
        // A request keeps one failover wait across its acquisitions and runs.
        std::optional<Steady::time_point> ownSince;
        std::optional<Steady::time_point>* since = &ownSince;
        if (!within)
            if (detail::Attempt* a = detail::currentAttempt(true)) since = &a->failoverSince;
        auto pause = kFirstFailoverPause;
        std::unique_lock lk(mu);
        for (;;) {
            while (!idle.empty()) {
                std::unique_ptr<Conn> c = std::move(idle.back());
                idle.pop_back();
                ++borrowed;
                lk.unlock();
                if (stillAlive(*c)) return {std::move(c), Error{}};
                lk.lock();
                noteWritable(*c);
                --borrowed;
                --open;
                lk.unlock();
                c.reset();
                lk.lock();
            }
            auto now = Steady::now();
            if (open < limit(now)) {
                ++open;
                ++borrowed;
                lk.unlock();
                auto [c, err] = openConn(cfg, within ? std::optional(deadline) : std::nullopt);
                if (c) {
                    if (c->writable) {
                        lk.lock();
                        noteWritable(*c);
                        lk.unlock();
                    }
                    return {std::move(c), Error{}};
                }
                lk.lock();
                --open;
                --borrowed;
                // "sorry, too many clients already" and its relatives (role or
                // database connection limit, reserved slots).
                if (err.is(sqlstate::kTooManyConnections)) {
                    refused(Steady::now());
                    // Others hold connections the server did give: wait for
                    // one of them rather than fail.
                    if (wait && open > 0) continue;
                } else if (wait && !within && noWritableServer(err) && rideFailover(*since, deadline)) {
                    // A failover may be under way: try again shortly rather
                    // than fail, while the wait lasts.
                    const auto left = std::min(**since + cfg.failoverWait, deadline) - Steady::now();
                    lk.unlock();
                    freed.notifyOne();
                    fiber::sleepFor(std::min<Steady::duration>(pause, left));
                    pause = std::min(pause * 2, kMaxFailoverPause);
                    lk.lock();
                    continue;
                }
                lk.unlock();
                freed.notifyOne();
                if (wait && noWritableServer(err)) detail::noteCut();
                return {nullptr, std::move(err)};
            }
            if (open == 0) {
                // Held back with nothing open: answer at once instead of
                // queueing every request behind a server without slots.
                return {nullptr, connectionError("the database has no free connection slot (too many clients); "
                                                 "the next attempt follows in at most " +
                                                 std::to_string(backoff.count()) + " ms")};
            }
            if (!wait) return {nullptr, Error{}};
            ++waiting;
            // Wake when the hold ends too: the limit may have been lifted.
            const auto until = ceiling < configured() ? std::min(deadline, holdUntil) : deadline;
            while (idle.empty() && open >= limit(Steady::now()) && Steady::now() < until) freed.waitUntil(lk, until);
            --waiting;
            if (Steady::now() >= deadline && idle.empty() && open >= limit(Steady::now()))
                return {nullptr, connectionError("no database connection became free within " +
                                                 std::to_string(budget.count()) + " ms")};
        }
    }

    void release(std::unique_ptr<Conn> c) {
        if (!c) return;
        const bool keep = c->reusable();
        std::unique_lock lk(mu);
        noteWritable(*c);
        --borrowed;
        if (keep && !closing) {
            c->lastUsed = Steady::now();
            idle.push_back(std::move(c));
        } else {
            --open;
        }
        lk.unlock();
        freed.notifyOne();
        c.reset();  // a discarded session is closed outside the lock
    }

    void reapLoop() {
        const auto every = std::max<std::chrono::milliseconds>(cfg.idleCheckEvery, std::chrono::milliseconds(1));
        std::unique_lock lk(mu);
        while (!wake.wait_for(lk, every, [&] { return closing; })) {
            const auto cutoff = Steady::now() - cfg.idleTimeout;
            std::vector<std::unique_ptr<Conn>> expired;
            auto keep = std::stable_partition(idle.begin(), idle.end(),
                                              [&](const std::unique_ptr<Conn>& c) { return c->lastUsed > cutoff; });
            std::move(keep, idle.end(), std::back_inserter(expired));
            idle.erase(keep, idle.end());
            if (expired.empty()) continue;
            open -= expired.size();
            lk.unlock();
            freed.notifyAll();
            expired.clear();
            lk.lock();
        }
    }
};

// Whether the session's server takes writes now: one round trip. A server
// that is read-only without being in recovery was set so, and no failover
// will change that: `settled` says so.
Error probeWritable(Conn& c, bool& settled) {
    Batch b(c, 1);
    b.deallocations();
    b.statement(Statement{"SELECT current_setting('transaction_read_only'), pg_is_in_recovery()", {}}, 0);
    b.sync();
    drive({&b});
    Outcome o = b.take(0);
    if (o.error) return o.error;
    if (o.result.rows() != 1 || o.result.get(0, 0) != "off") {
        settled = o.result.rows() == 1 && o.result.get(0, 1) == "f";
        return {Error::Kind::Postgres, "the database takes no writes (it is read-only or in recovery)",
                std::string(sqlstate::kReadOnlySqlTransaction)};
    }
    c.writable = true;
    return {};
}

Error rolledBackError() {
    return {Error::Kind::Postgres, "ERROR #25P02 the transaction was rolled back because one of its statements failed",
            std::string(sqlstate::kInFailedSqlTransaction)};
}

// ---- the check ahead of a request's work ----

Error discardedError() {
    return {Error::Kind::Discarded, "the request was refused before its database work counted", {}};
}

// Whether `text` holds a row-locking clause (FOR UPDATE, FOR NO KEY UPDATE,
// FOR SHARE, FOR KEY SHARE), letter case ignored. Looks closer only where
// an F stands, as statements are read on every request.
bool locksRows(std::string_view text) {
    for (size_t i = 0; i + 8 <= text.size(); ++i) {
        if ((text[i] | 0x20) != 'f' || strncasecmp(text.data() + i, "FOR ", 4) != 0) continue;
        const std::string_view rest = text.substr(i + 4);
        for (std::string_view lock : {"UPDATE", "SHARE", "NO KEY UPDATE", "KEY SHARE"})
            if (rest.size() >= lock.size() && strncasecmp(rest.data(), lock.data(), lock.size()) == 0) return true;
    }
    return false;
}

// Whether the statement only reads, so that it may run before the check's
// answer is known: when the check refuses, its rows are thrown away and its
// transaction rolled back, and nothing of it stays. Locking reads wait.
bool onlyReads(const Statement& st) {
    std::string_view s = st.sql;
    const size_t start = s.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    s.remove_prefix(start);
    if (s.size() < 7 || strncasecmp(s.data(), "SELECT", 6) != 0) return false;
    if (s[6] != ' ' && s[6] != '\n' && s[6] != '\t' && s[6] != '\r' && s[6] != '"' && s[6] != '(') return false;
    return !locksRows(s);
}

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

AheadState* currentAhead() {
    detail::Attempt* at = detail::currentAttempt(false);
    return at && at->ahead ? static_cast<AheadState*>(at->ahead.get()) : nullptr;
}

// After a statement outside a transaction, which commits by itself: a
// write that succeeded, or whose answer was lost, may have been kept, so
// the request must not be run again. A refusal by the server kept nothing.
void noteAutocommit(Conn& c, const Statement& st, const Outcome& o, bool lost) {
    if (onlyReads(st)) return;
    if (!o.error) c.writable = true;
    if (!o.error || lost) detail::noteKept();
}

AheadState* pendingAhead() {
    AheadState* a = currentAhead();
    return a && a->state == AheadState::State::Pending ? a : nullptr;
}

bool refusedAhead() {
    const AheadState* a = currentAhead();
    return a && a->state == AheadState::State::Refused;
}

// One statement on a pooled connection; with `check`, that statement goes
// first in the same pipeline (its own segment) and its outcome to `checked`.
Outcome execPooled(PoolState& s, const Statement& st, const Statement* check = nullptr, Outcome* checked = nullptr) {
    auto [c, err] = s.acquire(true);
    if (!c) {
        if (checked) *checked = Outcome{err, {}};
        return {std::move(err), {}};
    }
    Batch b(*c, 2);
    b.deallocations();
    if (check) {
        b.statement(*check, 1);
        b.sync();
    }
    b.statement(st, 0);
    b.sync();
    drive({&b});
    if (checked) *checked = b.take(1);
    Outcome o = b.take(0);
    noteAutocommit(*c, st, o, b.lost());
    s.release(std::move(c));
    return o;
}

// On a connection the caller holds already (a transaction's): waiting for
// a second one while holding it could starve the pool when every holder
// does the same.
void settleOn(AheadState& a, Conn& c) {
    Outcome o;
    if (Error e = validate(a.check)) {
        o = Outcome{std::move(e), {}};
    } else {
        Batch b(c, 1);
        b.deallocations();
        b.statement(a.check, 0);
        b.sync();
        drive({&b});
        o = b.take(0);
    }
    a.settle(std::move(o));
}

void settleAlone(AheadState& a) {
    Outcome o;
    if (Error e = validate(a.check)) {
        o = Outcome{std::move(e), {}};
    } else {
        o = execPooled(*a.pool, a.check);
    }
    a.settle(std::move(o));
}

// Before work on `pool`: the pending check that may travel with it (the
// work only reads, on the check's pool), or null, after the check has been
// sent alone and decided when it may not.
template <class OnlyReads>
AheadState* aheadFor(const PoolState* pool, OnlyReads onlyReadsWork) {
    AheadState* a = pendingAhead();
    if (!a) return nullptr;
    if (a->pool.get() == pool && onlyReadsWork() && !validate(a->check)) return a;
    settleAlone(*a);
    return nullptr;
}

}  // namespace

// ---- Transaction ----

struct Transaction::Impl {
    enum class Phase : uint8_t { Fresh, Open, Ended };

    std::shared_ptr<PoolState> pool;
    std::unique_ptr<Conn> conn;
    Phase phase = Phase::Fresh;  // Fresh: BEGIN not sent yet
    bool poisoned = false;       // a statement was refused before reaching the server
    bool committed = false;
    bool commitNext = false;  // commitWithNext() was asked for
    bool wrote = false;       // a statement that may write (or lock) was sent
    Error lostWith;           // the connection error that ended it, if one did
    Error commitFailed;       // why a COMMIT sent along with a statement kept nothing

    void end() {
        pool->release(std::move(conn));
        phase = Phase::Ended;
    }

    Error endedError() const {
        if (lostWith) return lostWith;
        return refusedError("the transaction has already ended");
    }

    // After the request's check ahead refused it: nothing more is sent, and
    // the commit keeps nothing.
    void discard() {
        if (phase == Phase::Open) {
            static_cast<void>(finish("ROLLBACK"));
        } else if (phase == Phase::Fresh) {
            end();
        }
        lostWith = discardedError();
    }

    std::vector<Outcome> run(std::initializer_list<const Statement*> sts) {
        std::vector<Outcome> outs(sts.size());
        const bool wantCommit = std::exchange(commitNext, false);
        if (phase != Phase::Ended) {
            if (phase == Phase::Open)
                if (AheadState* a = pendingAhead()) settleOn(*a, *conn);
            if (refusedAhead()) discard();
        }
        std::vector<const Statement*> send(sts.size(), nullptr);
        size_t i = 0;
        bool any = false;
        for (const Statement* st : sts) {
            if (phase == Phase::Ended) {
                outs[i] = Outcome{endedError(), {}};
            } else if (Error e = validate(*st)) {
                // The server never saw it, so it would not abort the
                // transaction; remember it so commit keeps nothing either.
                poisoned = true;
                outs[i] = Outcome{std::move(e), {}};
            } else {
                send[i] = st;
                any = true;
            }
            ++i;
        }
        if (!any) return outs;
        AheadState* ahead = nullptr;
        if (phase == Phase::Fresh) {
            ahead = pendingAhead();
            const bool rides =
                ahead && ahead->pool == pool && !validate(ahead->check) &&
                std::all_of(send.begin(), send.end(), [](const Statement* st) { return !st || onlyReads(*st); });
            if (ahead && !rides) {
                // Its answer first, before BEGIN, on this transaction's connection.
                if (ahead->pool == pool) {
                    settleOn(*ahead, *conn);
                } else {
                    settleAlone(*ahead);
                }
                ahead = nullptr;
            }
            if (refusedAhead()) {
                discard();
                for (size_t k = 0; k < send.size(); ++k)
                    if (send[k]) outs[k] = Outcome{discardedError(), {}};
                return outs;
            }
        }
        const bool withCommit = wantCommit && phase == Phase::Fresh && sts.size() == 1;
        const size_t checkSlot = sts.size(), commitSlot = sts.size() + 1;
        Batch b(*conn, sts.size() + 2);
        if (phase == Phase::Fresh) {
            b.deallocations();
            if (ahead) {
                b.statement(ahead->check, static_cast<int>(checkSlot));
                b.sync();
            }
            b.control("BEGIN", -1);
        }
        for (size_t k = 0; k < send.size(); ++k) {
            if (!send[k]) continue;
            wrote = wrote || !onlyReads(*send[k]);
            b.statement(*send[k], static_cast<int>(k));
            b.sync();
        }
        if (withCommit) {
            // A segment of its own: after a failed statement it answers
            // ROLLBACK rather than being skipped.
            b.control("COMMIT", static_cast<int>(commitSlot));
            b.sync();
        }
        drive({&b});
        phase = Phase::Open;
        for (size_t k = 0; k < send.size(); ++k)
            if (send[k]) outs[k] = b.take(k);
        if (withCommit && b.lost() && wrote) detail::noteKept();  // the COMMIT was in flight
        if (withCommit && !b.lost()) {
            Outcome o = b.take(commitSlot);
            if (o.error) {
                commitFailed = std::move(o.error);
            } else if (o.result.command() == "ROLLBACK") {
                commitFailed = rolledBackError();
            } else {
                committed = true;
                keptWrites();
            }
            end();
        }
        if (b.lost()) {
            for (const Outcome& o : outs)
                if (o.error.kind == Error::Kind::Connection) {
                    lostWith = o.error;
                    break;
                }
            if (!lostWith) lostWith = connectionError("the database connection was lost");
            end();
        }
        if (ahead) {
            ahead->settle(b.take(checkSlot));
            if (ahead->state != AheadState::State::Passed) {
                discard();
                for (size_t k = 0; k < send.size(); ++k)
                    if (send[k]) outs[k] = Outcome{discardedError(), {}};
            }
        }
        return outs;
    }

    // After a COMMIT that kept the transaction's work.
    void keptWrites() {
        if (!wrote) return;
        conn->writable = true;
        detail::noteKept();
    }

    // COMMIT or ROLLBACK; the transaction is over either way.
    Outcome finish(const char* sql) {
        const bool committing = std::strcmp(sql, "COMMIT") == 0;
        Batch b(*conn, 1);
        b.control(sql, 0);
        b.sync();
        drive({&b});
        Outcome o = b.take(0);
        if (committing && wrote) {
            // Lost on the way: its outcome is unknown, so it may be kept.
            if (b.lost()) detail::noteKept();
            if (!o.error && o.result.command() != "ROLLBACK") keptWrites();
        }
        end();
        return o;
    }

    Error commit() {
        if (phase != Phase::Ended && refusedAhead()) discard();
        if (phase == Phase::Ended) {
            if (committed) return {};
            if (lostWith) return lostWith;
            if (commitFailed) return commitFailed;
            return refusedError("the transaction has already been rolled back");
        }
        if (poisoned) {
            Error e = refusedError("the transaction was rolled back: one of its statements was refused");
            if (phase == Phase::Fresh) {
                end();
            } else if (Outcome o = finish("ROLLBACK"); o.error) {
                e = o.error;
            }
            return e;
        }
        if (phase == Phase::Fresh) {
            end();
            committed = true;
            return {};
        }
        Outcome o = finish("COMMIT");
        if (o.error) return o.error;
        if (o.result.command() == "ROLLBACK") return rolledBackError();
        committed = true;
        return {};
    }

    Error rollback() {
        if (phase == Phase::Ended) return {};
        if (phase == Phase::Fresh) {
            end();
            return {};
        }
        return finish("ROLLBACK").error;
    }
};

Transaction::Transaction(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transaction::~Transaction() {
    if (impl_) static_cast<void>(impl_->rollback());
}

Outcome Transaction::exec(const Statement& st) { return std::move(impl_->run({&st})[0]); }

std::pair<Outcome, Outcome> Transaction::execBoth(const Statement& a, const Statement& b) {
    auto outs = impl_->run({&a, &b});
    return {std::move(outs[0]), std::move(outs[1])};
}

Error Transaction::commit() { return impl_->commit(); }
void Transaction::commitWithNext() { impl_->commitNext = true; }
Error Transaction::rollback() { return impl_->rollback(); }

// ---- Pool ----

struct Pool::Impl {
    std::shared_ptr<PoolState> state;
    std::thread reaper;
};

Pool::Pool(Config cfg) : impl_(std::make_unique<Impl>()) {
    impl_->state = std::make_shared<PoolState>(std::move(cfg));
    impl_->reaper = std::thread([s = impl_->state.get()] { s->reapLoop(); });
}

Pool::~Pool() {
    PoolState& s = *impl_->state;
    std::vector<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lk(s.mu);
        s.closing = true;
        idle.swap(s.idle);
        s.open -= idle.size();
    }
    s.wake.notify_all();
    s.freed.notifyAll();
    impl_->reaper.join();
}

const Config& Pool::config() const { return impl_->state->cfg; }

size_t Pool::openConnections() const {
    std::lock_guard lk(impl_->state->mu);
    return impl_->state->open;
}

Outcome Pool::exec(const Statement& st) {
    if (Error e = validate(st)) return {std::move(e), {}};
    PoolState& s = *impl_->state;
    AheadState* ahead = aheadFor(&s, [&] { return onlyReads(st); });
    if (refusedAhead()) return {discardedError(), {}};
    if (!ahead) return execPooled(s, st);
    Outcome checked;
    Outcome o = execPooled(s, st, &ahead->check, &checked);
    ahead->settle(std::move(checked));
    if (ahead->state != AheadState::State::Passed) return {discardedError(), {}};
    return o;
}

std::pair<Outcome, Outcome> Pool::execBoth(const Statement& a, const Statement& b) {
    Error ea = validate(a), eb = validate(b);
    if (ea || eb) {
        Outcome oa = ea ? Outcome{std::move(ea), {}} : exec(a);
        Outcome ob = eb ? Outcome{std::move(eb), {}} : exec(b);
        return {std::move(oa), std::move(ob)};
    }
    PoolState& s = *impl_->state;
    AheadState* ahead = aheadFor(&s, [&] { return onlyReads(a) && onlyReads(b); });
    if (refusedAhead()) return {Outcome{discardedError(), {}}, Outcome{discardedError(), {}}};
    auto [c1, err] = s.acquire(true);
    if (!c1) {
        if (ahead) ahead->settle(Outcome{err, {}});
        return {Outcome{err, {}}, Outcome{err, {}}};
    }
    // A second connection only if one is free or can be opened: waiting for
    // it while holding the first could starve the pool when every holder
    // does the same.
    auto [c2, err2] = s.acquire(false);
    std::pair<Outcome, Outcome> outs;
    Outcome checked;
    if (c2) {
        Batch b1(*c1, 2), b2(*c2, 1);
        b1.deallocations();
        if (ahead) {
            b1.statement(ahead->check, 1);
            b1.sync();
        }
        b1.statement(a, 0);
        b1.sync();
        b2.deallocations();
        b2.statement(b, 0);
        b2.sync();
        drive({&b1, &b2});
        outs = {b1.take(0), b2.take(0)};
        noteAutocommit(*c1, a, outs.first, b1.lost());
        noteAutocommit(*c2, b, outs.second, b2.lost());
        if (ahead) checked = b1.take(1);
    } else {
        // Both on one connection, still one round trip; the sync between
        // them keeps a failure of the first from skipping the second.
        Batch bb(*c1, 3);
        bb.deallocations();
        if (ahead) {
            bb.statement(ahead->check, 2);
            bb.sync();
        }
        bb.statement(a, 0);
        bb.sync();
        bb.statement(b, 1);
        bb.sync();
        drive({&bb});
        outs = {bb.take(0), bb.take(1)};
        noteAutocommit(*c1, a, outs.first, bb.lost());
        noteAutocommit(*c1, b, outs.second, bb.lost());
        if (ahead) checked = bb.take(2);
    }
    s.release(std::move(c1));
    s.release(std::move(c2));
    if (ahead) {
        ahead->settle(std::move(checked));
        if (ahead->state != AheadState::State::Passed)
            return {Outcome{discardedError(), {}}, Outcome{discardedError(), {}}};
    }
    return outs;
}

Error Pool::check(std::chrono::milliseconds within) {
    const auto deadline = Steady::now() + within;
    PoolState& s = *impl_->state;
    auto [c, err] = s.acquire(true, within);
    if (!c) return err ? err : connectionError("no database connection became free in time");
    Batch b(*c, 1);
    b.deallocations();
    // A standby, or a server set read-only, answers reads but no write.
    b.statement(Statement{"SELECT current_setting('transaction_read_only')", {}}, 0);
    b.sync();
    drive({&b}, deadline);
    Outcome o = b.take(0);
    const bool answered = !o.error && o.result.rows() == 1;
    const bool writes = answered && o.result.get(0, 0) == "off";
    if (answered && !writes) c->broken = true;  // never given out again
    if (writes) c->writable = true;
    s.release(std::move(c));
    if (o.error) return o.error;
    if (!answered) return connectionError("the database answered the readiness check wrongly");
    if (!writes) return connectionError("the database takes no writes (it is read-only or in recovery)");
    return {};
}

PoolStats Pool::stats() const {
    const PoolState& s = *impl_->state;
    std::lock_guard lk(impl_->state->mu);
    return PoolStats{s.open, s.borrowed, s.idle.size(), s.waiting};
}

std::pair<std::unique_ptr<Transaction>, Error> Pool::begin() {
    if (refusedAhead()) return {nullptr, discardedError()};
    auto [c, err] = impl_->state->acquire(true);
    if (!c) {
        // The check could not travel either.
        if (AheadState* a = pendingAhead(); a && a->pool == impl_->state) a->settle(Outcome{err, {}});
        return {nullptr, std::move(err)};
    }
    auto impl = std::make_unique<Transaction::Impl>();
    impl->pool = impl_->state;
    impl->conn = std::move(c);
    return {std::make_unique<Transaction>(Transaction::Key{}, std::move(impl)), Error{}};
}

void sendAhead(Pool& pool, Statement check, std::function<bool(Outcome)> decide) {
    detail::Attempt* at = detail::currentAttempt(true);
    if (!at) {
        decide(pool.exec(check));
        return;
    }
    settleAhead();               // one check at a time
    if (refusedAhead()) return;  // the request is refused already, and stays so
    auto a = std::make_shared<AheadState>();
    a->pool = pool.impl_->state;
    a->check = std::move(check);
    a->decide = std::move(decide);
    at->ahead = std::move(a);
}

void settleAhead() {
    if (AheadState* a = pendingAhead()) settleAlone(*a);
}

}  // namespace platform::pg
