#include "pkg/platform/pg/internal.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::pg::detail {

namespace {

// Server notices (e.g. "relation already exists, skipping") are not errors;
// libpq would print them on stderr, which is the process log.
void ignoreNotice(void*, const char*) {}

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

}  // namespace

Acquired openConn(const Config& cfg, std::optional<Steady::time_point> deadline) {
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
        return Acquired{nullptr, std::move(e)};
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

}  // namespace platform::pg::detail
