#pragma once
// End-to-end test harness: runs the real service as a child process against
// a throwaway PostgreSQL cluster and talks to it over plain HTTP/1.1.
//
// Header-only (every test folder under tests/ becomes its own executable, so
// this folder holds no .cpp). Include it as "support/harness.hpp".
// Everything lives in namespace `harness`; functions throw std::runtime_error
// on failures of the harness itself (GoogleTest reports an escaped exception
// as a test failure with its text).
//
// Database
//   testDatabaseURL()          API_TEST_DATABASE_URL, or "" when unset.
//                              scripts/test sets it; without it database
//                              tests skip: start them with
//                              REQUIRE_TEST_DATABASE();
//   createDatabase("wallets")  CREATE DATABASE on the test cluster under a
//                              fresh unique name (prefix, pid, counter,
//                              random) and answers its URL (same server,
//                              same options, ?sslmode=disable). Databases are
//                              never dropped: the cluster is thrown away.
//   querySql(url, sql)         runs SQL (test inspection / preparation only;
//                              never pass outside input) and answers the rows
//                              as text cells, NULL kept apart from "".
//   catalogueIds(url, "transactionTypes")
//                              the seeded rows of a catalogue table
//                              (transactionTypes or subscriptionTypes) as
//                              code -> id ("gain" -> its id).
//
// The service process
//   ApiProcess api({{"DATABASE_URL", url}, {"PORT", std::to_string(port)}});
//     starts API_BINARY (the build's service executable) with:
//       - the test's environment MINUS DATABASE_URL, PORT, ACCESS_SECRET,
//         SECRET_CODE, API_MODE, ACCESS_LOG and METRICS_ADDR (so a
//         developer's shell cannot leak into a test), with METRICS_ADDR set
//         empty (metrics off), PLUS the given variables (a given "" sets the
//         variable empty);
//       - as working directory `ApiOptions::workDir`, or by default a fresh
//         empty temporary directory, so no stray .env is read (to test a
//         .env: make a directory, writeFile(dir / ".env", "..."), and pass
//         it as workDir; a given directory is left in place);
//       - stdin from /dev/null, stdout and stderr captured to files, readable
//         at any time with stdoutText() / stderrText();
//       - optionally under libfaketime (ApiOptions::fakeTime, e.g.
//         "@2024-01-10 12:00:00": the clock starts there and runs on;
//         monotonic clocks stay real so timers and waits behave; in a
//         sanitized build the exit-time leak check is off for such runs,
//         because its report cannot be written under libfaketime).
//     The child dies with the thread that created it (PR_SET_PDEATHSIG), so
//     create ApiProcess on the test's own thread. The destructor SIGKILLs it
//     and, when the test has failed, prints the tail of its output.
//   api.waitForPort(port, timeout)  true once THIS process listens on the
//                              port (checked through /proc, so another
//                              process on the same port does not count);
//                              false on timeout or when it exits first.
//   api.waitForExit(timeout)   exit status (128+N when killed by signal N), or
//                              std::nullopt on timeout.
//   api.stop()                 SIGKILL and reap (tests that need the
//                              graceful stop send SIGTERM with
//                              sendSignal(sig) and wait for the exit).
//   freePort()                 a currently free TCP port outside the
//                              ephemeral range.
//
//   startApi("wallets")        the usual fixture in one call: fresh database,
//                              free port, ACCESS_SECRET=kAccessSecret,
//                              SECRET_CODE=kSecretCode, the service started
//                              and listening, the migration run (must answer
//                              200). StartOptions: `env` overrides those
//                              variables, `process` is the ApiOptions (fake
//                              clock, ...), `migrate = false` skips the
//                              migration. Retries on another port if the
//                              chosen one got taken. The answer, RunningApi,
//                              holds databaseURL, port, process and
//                              request(method, path, body, headers).
//   signUp(api, "alice")       registers alice (email alice@example.org,
//                              password "pw-alice") and logs her in; throws
//                              unless both answer 200. The answer, SignedUp,
//                              holds the account's id and `auth`, the
//                              Authorization header of her token.
//
// HTTP
//   http(port, "GET", "/v1/wallet", body, {{"Authorization", bearer(tok)}})
//     one request on a fresh connection to 127.0.0.1 with Host,
//     Content-Length and "Connection: close" added unless given, and
//     "Content-Type: application/json" when a body is sent without one.
//     Answers status, reason, headers (header(name) looks up case-
//     insensitively) and the de-chunked body; resp.json() parses the body.
//     Throws when nothing complete arrives within the timeout (10 s).
//   rawExchange(port, bytes, timeout)  sends the bytes as they are and
//     answers everything read until the peer closes or the timeout passes
//     (no error on timeout): for malformed or pipelined HTTP.
//     parseHttpResponse(text) reads the first answer of such a capture.
//
//   Every JSON answer from a service started from the build's binary is
//   checked against pkg/api/openapi.json (see "API document" below); a
//   mismatch fails the running test.
//
// JSON
//   parseJson(text)  a rapidjson::Document, throws on invalid JSON.
//   jsonQuote(text)  a JSON string literal, for building request bodies.
//   jsonText(value)  compact text of a value, for failure messages.
//
// Example
//   TEST(Wallets, CreateThenList) {
//       REQUIRE_TEST_DATABASE();
//       auto api = harness::startApi("wallets");
//       auto r = harness::http(api.port, "POST", "/v1/register", R"({...})");
//       ASSERT_EQ(r.status, 200) << r.body;
//       EXPECT_STREQ(r.json()["message"].GetString(), "");
//   }
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#define REQUIRE_TEST_DATABASE()                                              \
    do {                                                                     \
        if (::harness::testDatabaseURL().empty())                            \
            GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (run scripts/test)"; \
    } while (0)

namespace harness {

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kAccessSecret = "harness-access-secret";
inline constexpr std::string_view kSecretCode = "harness-secret-code";

namespace detail {

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

inline std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

inline std::runtime_error failure(std::string what) {
    return std::runtime_error("harness: " + what);
}

inline std::runtime_error sysFailure(const std::string& what) {
    return failure(what + ": " + std::strerror(errno));
}

// Owns one file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

using Clock = std::chrono::steady_clock;

inline int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Connects to 127.0.0.1:port; invalid Fd when refused or timed out.
inline Fd connectLoopback(int port, Clock::time_point deadline) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) throw sysFailure("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (errno != EINPROGRESS) return Fd{};
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return Fd{};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd{};
    return s;
}

// Sends everything unless the peer goes away; false when it did.
inline bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

enum class ReadResult { Data, Eof, Timeout };

inline ReadResult readSome(int fd, std::string& into, Clock::time_point deadline) {
    for (;;) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return ReadResult::Data;
        }
        if (n == 0) return ReadResult::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, remainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return ReadResult::Timeout;
            continue;
        }
        return ReadResult::Eof;  // reset by peer counts as the end
    }
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::filesystem::path makeTempDir(std::string_view stem) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(stem) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw sysFailure("mkdtemp " + tmpl);
    return std::filesystem::path(buf.data());
}

inline std::string randomHex(size_t n) {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += digits[rd() % 16];
    return out;
}

// Socket inodes of the TCP sockets listening on `port` (IPv4 and IPv6).
inline std::vector<std::string> listeningInodes(int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream cols(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            cols >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state != "0A") continue;  // LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    return inodes;
}

inline bool ownsSocket(pid_t pid, const std::vector<std::string>& inodes) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return false;
    for (const auto& entry : it) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec) continue;
        for (const auto& inode : inodes)
            if (target.string() == "socket:[" + inode + "]") return true;
    }
    return false;
}

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

inline PgConn pgConnect(const std::string& url) {
    PgConn c(PQconnectdb(url.c_str()));
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        throw failure("cannot connect to " + url + ": " + (c ? PQerrorMessage(c.get()) : "out of memory"));
    return c;
}

}  // namespace detail

// ---------------------------------------------------------------- database

inline std::string testDatabaseURL() {
    const char* v = std::getenv("API_TEST_DATABASE_URL");
    return v ? std::string(v) : std::string();
}

// The URL of database `name` on the server of `url`, keeping its options.
inline std::string databaseURL(std::string_view url, std::string_view name) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) throw detail::failure("not a database URL: " + std::string(url));
    auto query = url.find('?', scheme + 3);
    auto authorityEnd = std::min(url.find('/', scheme + 3), query);
    std::string out(url.substr(0, authorityEnd));
    out += '/';
    out += name;
    out += query == std::string_view::npos ? std::string_view("?sslmode=disable") : url.substr(query);
    return out;
}

inline std::string createDatabase(std::string_view prefix) {
    std::string base = testDatabaseURL();
    if (base.empty()) throw detail::failure("API_TEST_DATABASE_URL is not set");
    // Only [a-z0-9_] reach the statement, so the name needs no escaping and
    // stays within PostgreSQL's 63-byte identifiers.
    std::string name;
    for (char c : detail::lower(prefix))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') name += c;
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "t" + name;
    name.resize(std::min<size_t>(name.size(), 32));
    static std::atomic<unsigned> counter{0};
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + detail::randomHex(6);

    auto conn = detail::pgConnect(base);
    detail::PgResult r(PQexec(conn.get(), ("CREATE DATABASE \"" + name + "\"").c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        throw detail::failure("CREATE DATABASE " + name + ": " + PQerrorMessage(conn.get()));
    return databaseURL(base, name);
}

struct SqlRows {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;

    size_t size() const { return rows.size(); }
    bool isNull(size_t row, size_t col) const { return !rows.at(row).at(col).has_value(); }
    // The cell's text; "" for NULL (use isNull to tell them apart).
    std::string at(size_t row, size_t col) const { return rows.at(row).at(col).value_or(""); }
};

// Runs one or more statements; the rows are those of the last one.
inline SqlRows querySql(const std::string& url, const std::string& sql) {
    auto conn = detail::pgConnect(url);
    detail::PgResult r(PQexec(conn.get(), sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw detail::failure("SQL failed: " + std::string(PQerrorMessage(conn.get())) + "in: " + sql);
    SqlRows out;
    int cols = PQnfields(r.get());
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(r.get(), c));
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        auto& cells = out.rows.emplace_back();
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(r.get(), row, c))
                cells.emplace_back(std::nullopt);
            else
                cells.emplace_back(std::string(PQgetvalue(r.get(), row, c),
                                               static_cast<size_t>(PQgetlength(r.get(), row, c))));
        }
    }
    return out;
}

// The rows of a catalogue table as code -> id.
inline std::map<std::string, std::string> catalogueIds(const std::string& url, const std::string& table) {
    std::map<std::string, std::string> ids;
    const SqlRows rows = querySql(url, "SELECT type, id FROM \"" + table + "\"");
    for (size_t i = 0; i < rows.size(); ++i) ids[rows.at(i, 0)] = rows.at(i, 1);
    return ids;
}

// ---------------------------------------------------------------- ports

// A port nobody listens on now. Chosen below the kernel's ephemeral range so
// that outgoing connections (to PostgreSQL, to the service) cannot take it
// between this call and the service's listen.
inline int freePort() {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(15000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(rd);
        bool free = true;
        for (int family : {AF_INET, AF_INET6}) {
            detail::Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (s.fd < 0) continue;  // no IPv6 on this host
            int rc;
            if (family == AF_INET) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_ANY);
                rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            } else {
                int only = 1;
                ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(port));
                a.sin6_addr = in6addr_any;
                rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                if (rc != 0 && errno == EADDRNOTAVAIL) rc = 0;
            }
            if (rc != 0) free = false;
        }
        if (free) return port;
    }
    throw detail::failure("no free port found");
}

// ---------------------------------------------------------------- API document
//
// Every JSON answer that http() receives from a service process started by
// ApiProcess (the build's own binary) is checked against the schemas of
// pkg/api/openapi.json, so the document cannot drift from the service: the
// route is found among the document's paths for that method (a literal
// segment preferred to a parameter, as the router does), the status must be
// documented for it, and the body must validate against that answer's
// application/json schema. A path or method without a route must be the 404
// NotFound record. A mismatch is a non-fatal failure of the running test.
// One validator process (Debian's python3-jsonschema, an implementation
// independent of the service) lives for the whole test program and serves
// all threads, one answer at a time.
//   validateAnswer(method, path, status, body)  "" when the answer matches,
//                                               else what does not.
//   setDocumentCheck(false)                     switches the check off for
//                                               a test that sends answers
//                                               the document rules out on
//                                               purpose (none does today).

namespace detail {

inline constexpr const char* kValidatorScript = R"py(
import json, re, sys
try:
    import jsonschema
except ImportError:
    sys.exit(3)
sys.stdin.reconfigure(encoding="utf-8", errors="replace")
sys.stdout.reconfigure(encoding="utf-8")
doc = json.load(open(sys.argv[1], encoding="utf-8"))
components = doc.get("components", {})
checker = jsonschema.FormatChecker()
INSTANT = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")
@checker.checks("date-time")
def instant(value):
    return not isinstance(value, str) or INSTANT.match(value) is not None
routes = []
for template, ops in doc["paths"].items():
    rx = "^" + "/".join("[^/]+" if s.startswith("{") else re.escape(s) for s in template.split("/")) + "$"
    routes.append((template.count("{"), template, re.compile(rx), ops))
routes.sort(key=lambda r: r[0])
validators = {}
def validator(key, schema):
    if key not in validators:
        root = {"$schema": "https://json-schema.org/draft/2020-12/schema", "components": components, "allOf": [schema]}
        validators[key] = jsonschema.Draft202012Validator(root, format_checker=checker)
    return validators[key]
def check(method, path, status, body):
    try:
        value = json.loads(body)
    except ValueError as e:
        return "the body is not JSON: %s" % e
    op = None
    for _, template, rx, ops in routes:
        if method.lower() in ops and rx.match(path):
            op = ops[method.lower()]
            break
    if op is None:
        if status != 404:
            return "no documented route for %s %s, yet status %d" % (method, path, status)
        key, schema = ("notFound",), components["responses"]["NotFound"]["content"]["application/json"]["schema"]
    else:
        answer = op["responses"].get(str(status)) or op["responses"].get("default")
        if answer is None:
            return "status %d is not documented for %s %s" % (status, method, template)
        if "$ref" in answer:
            answer = components["responses"][answer["$ref"].rsplit("/", 1)[1]]
        media = answer.get("content", {}).get("application/json")
        if media is None:
            return "a JSON answer is not documented for %s %s status %d" % (method, template, status)
        key, schema = (method, template, status), media["schema"]
    errors = sorted(validator(key, schema).iter_errors(value), key=lambda e: list(e.absolute_path))
    if not errors:
        return ""
    return "; ".join("at /%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message) for e in errors[:3])
for line in sys.stdin:
    try:
        q = json.loads(line)
        out = check(q["method"], q["path"], q["status"], q["body"])
    except Exception as e:
        out = "validator fault: %r" % (e,)
    sys.stdout.write(out.replace("\n", " ") + "\n")
    sys.stdout.flush()
)py";

// The validator process and the pipes to it; used under its mutex only.
struct DocumentValidator {
    std::mutex lock;
    bool started = false;
    std::string startFailure;
    pid_t pid = -1;
    Fd channel;           // both directions
    std::string pending;  // read but not yet consumed

    ~DocumentValidator() {
        channel.reset();  // end of input: the validator exits
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }

    void start() {
        started = true;
#ifdef API_SOURCE_DIR
        const std::string document = std::string(API_SOURCE_DIR) + "/pkg/api/openapi.json";
#else
        const std::string document = "pkg/api/openapi.json";
#endif
        // A socket pair rather than pipes: sends then never raise SIGPIPE.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw sysFailure("socketpair");
        channel = Fd(sv[0]);
        Fd childEnd(sv[1]);
        // Only this end: the validator reads its end blocking.
        ::fcntl(channel.fd, F_SETFL, ::fcntl(channel.fd, F_GETFL) | O_NONBLOCK);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, childEnd.fd, 0);
        posix_spawn_file_actions_adddup2(&fa, childEnd.fd, 1);
        std::string interpreter = "/usr/bin/python3", dashC = "-c", script = kValidatorScript, doc = document;
        if (::access(interpreter.c_str(), X_OK) != 0) interpreter = "python3";
        std::vector<char*> argv{interpreter.data(), dashC.data(), script.data(), doc.data(), nullptr};
        const int rc = posix_spawnp(&pid, interpreter.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid = -1;
            startFailure = "cannot start python3 for the API document check";
        }
    }

    // One answer in, one verdict line out.
    std::string check(const std::string& request) {
        if (!started) start();
        if (!startFailure.empty()) return startFailure;
        auto deadline = Clock::now() + Millis(30000);
        if (!sendAll(channel.fd, request, deadline)) return exitReason();
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string verdict = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return verdict;
            }
            if (readSome(channel.fd, pending, deadline) != ReadResult::Data) return exitReason();
        }
    }

    std::string exitReason() {
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
            pid = -1;
            startFailure = WIFEXITED(st) && WEXITSTATUS(st) == 3
                               ? "python3-jsonschema is missing (scripts/setup installs it)"
                               : "the API document validator ended (status " + std::to_string(st) + ")";
        } else if (startFailure.empty()) {
            startFailure = "the API document validator does not answer";
        }
        return startFailure;
    }
};

inline DocumentValidator& documentValidator() {
    static DocumentValidator v;
    return v;
}

struct CheckedPorts {
    std::mutex lock;
    std::vector<int> ports;
    std::atomic<bool> enabled{true};
};

inline CheckedPorts& checkedPorts() {
    static CheckedPorts p;
    return p;
}

// Called for every service process started from the build's binary.
inline void checkAnswersOn(const Env& env) {
    int port = 4000;
    if (auto it = env.find("PORT"); it != env.end() && !it->second.empty()) {
        try {
            port = std::stoi(it->second);
        } catch (const std::exception&) {
            return;  // a test of a bad PORT: nothing will listen
        }
    }
    auto& c = checkedPorts();
    std::lock_guard g(c.lock);
    if (std::find(c.ports.begin(), c.ports.end(), port) == c.ports.end()) c.ports.push_back(port);
}

inline bool answersChecked(int port) {
    auto& c = checkedPorts();
    if (!c.enabled) return false;
    std::lock_guard g(c.lock);
    return std::find(c.ports.begin(), c.ports.end(), port) != c.ports.end();
}

inline std::string quoteJson(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace detail

inline void setDocumentCheck(bool on) { detail::checkedPorts().enabled = on; }

inline std::string validateAnswer(std::string_view method, std::string_view path, int status, std::string_view body) {
    auto q = path.find('?');
    std::string line = "{\"method\":" + detail::quoteJson(method) +
                       ",\"path\":" + detail::quoteJson(path.substr(0, q)) + ",\"status\":" + std::to_string(status) +
                       ",\"body\":" + detail::quoteJson(body) + "}\n";
    auto& v = detail::documentValidator();
    std::lock_guard g(v.lock);
    return v.check(line);
}

// ---------------------------------------------------------------- process

// libfaketime's preload library, or "" when faketime is not installed.
inline std::string faketimeLibrary() {
    std::error_code ec;
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"})
        if (std::filesystem::exists(p, ec)) return p;
    std::filesystem::directory_iterator lib("/usr/lib", ec);
    if (!ec)
        for (const auto& d : lib) {
            auto candidate = d.path() / "faketime" / "libfaketime.so.1";
            if (std::filesystem::exists(candidate, ec)) return candidate.string();
        }
    return "";
}

// Fields have initializers so that designated initializers may name any
// subset, e.g. ApiOptions{.fakeTime = "@2024-01-10 12:00:00"}.
struct ApiOptions {
    std::string workDir{};   // "" = fresh empty temporary directory
    std::string fakeTime{};  // "" = real clock; else FAKETIME, e.g. "@2024-01-10 12:00:00"
    std::string binary{};    // "" = API_BINARY
    std::vector<std::string> args{};  // extra command-line words (the service takes none)
};

class ApiProcess {
public:
    explicit ApiProcess(const Env& env = {}, ApiOptions options = {}) {
        files_ = detail::makeTempDir("api-harness");
        if (options.workDir.empty()) {
            workDir_ = files_ / "work";
            std::filesystem::create_directory(workDir_);
        } else {
            workDir_ = options.workDir;
        }
        if (options.binary.empty()) {
#ifdef API_BINARY
            options.binary = API_BINARY;
#else
            throw detail::failure("no binary given and API_BINARY is not defined");
#endif
        }
#ifdef API_BINARY
        if (options.binary == API_BINARY) detail::checkAnswersOn(env);
#endif
        binary_ = options.binary;
        start(env, options);
    }

    ApiProcess(ApiProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          status_(o.status_),
          files_(std::move(o.files_)),
          workDir_(std::move(o.workDir_)),
          binary_(std::move(o.binary_)) {
        o.files_.clear();
    }
    ApiProcess& operator=(ApiProcess&&) = delete;
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    ~ApiProcess() {
        if (files_.empty()) return;  // moved from
        stop();
        if (::testing::Test::HasFailure()) dumpOutput();
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }

    pid_t pid() const { return pid_; }
    const std::filesystem::path& workDir() const { return workDir_; }
    std::filesystem::path stdoutPath() const { return files_ / "stdout"; }
    std::filesystem::path stderrPath() const { return files_ / "stderr"; }
    std::string stdoutText() const { return detail::readFile(stdoutPath()); }
    std::string stderrText() const { return detail::readFile(stderrPath()); }

    bool running() {
        reap(false);
        return !status_;
    }

    // True once this very process listens on `port`.
    bool waitForPort(int port, Millis timeout = Millis(15000)) {
        auto deadline = detail::Clock::now() + timeout;
        for (;;) {
            if (!running()) return false;
            auto inodes = detail::listeningInodes(port);
            if (!inodes.empty() && detail::ownsSocket(pid_, inodes)) return true;
            if (detail::Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(Millis(10));
        }
    }

    // Exit status, 128+N when ended by signal N; nullopt on timeout.
    std::optional<int> waitForExit(Millis timeout = Millis(15000)) {
        auto deadline = detail::Clock::now() + timeout;
        for (;;) {
            reap(false);
            if (status_) return status_;
            if (detail::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(Millis(5));
        }
    }

    void sendSignal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

    void stop() {
        if (pid_ <= 0) return;
        if (running()) ::kill(pid_, SIGKILL);
        reap(true);
    }

    // Prints the tail of both captures to stderr (done on failed tests).
    void dumpOutput(size_t tail = 4000) const {
        auto show = [&](const char* name, const std::string& text) {
            std::cerr << "---- " << binary_ << " " << name << " (pid " << pid_ << ")"
                      << (text.size() > tail ? ", last part" : "") << " ----\n"
                      << (text.size() > tail ? text.substr(text.size() - tail) : text)
                      << (text.empty() || text.back() == '\n' ? "" : "\n");
        };
        show("stdout", stdoutText());
        show("stderr", stderrText());
    }

private:
    void start(const Env& given, const ApiOptions& options) {
        static constexpr std::string_view stripped[] = {"DATABASE_URL", "PORT", "ACCESS_SECRET", "SECRET_CODE",
                                                        "API_MODE", "ACCESS_LOG", "METRICS_ADDR"};
        // Metrics off unless a test asks: parallel processes would all reach
        // for the one default port.
        Env env{{"METRICS_ADDR", ""}};
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(kv.substr(0, eq));
            if (std::find(std::begin(stripped), std::end(stripped), key) != std::end(stripped)) continue;
            env[key] = std::string(kv.substr(eq + 1));
        }
        if (!options.fakeTime.empty()) {
            std::string lib = faketimeLibrary();
            if (lib.empty()) throw detail::failure("libfaketime.so.1 not found (install faketime)");
            env["LD_PRELOAD"] = env.count("LD_PRELOAD") ? lib + ":" + env["LD_PRELOAD"] : lib;
            env["FAKETIME"] = options.fakeTime;
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
            // A sanitized build insists on its runtime coming first, and the
            // preload puts libfaketime ahead of it. A leak report cannot be
            // written under libfaketime (it aborts with a futex error
            // instead), so leaks are left to the runs on the real clock.
            auto& asan = env["ASAN_OPTIONS"];
            asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0:detect_leaks=0");
        }
        for (const auto& [k, v] : given) env[k] = v;

        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envText) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText{binary_};
        argText.insert(argText.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& s : argText) argv.push_back(s.data());
        argv.push_back(nullptr);

        detail::Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        detail::Fd out(::open(stdoutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        detail::Fd err(::open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (in.fd < 0 || out.fd < 0 || err.fd < 0) throw detail::sysFailure("open capture files");
        std::string dir = workDir_.string();
        pid_t parent = ::getpid();

        pid_t pid = ::fork();
        if (pid < 0) throw detail::sysFailure("fork");
        if (pid == 0) {
            // Only async-signal-safe calls from here on: the parent may have
            // other threads holding locks.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            if (::dup2(in.fd, 0) < 0 || ::dup2(out.fd, 1) < 0 || ::dup2(err.fd, 2) < 0) ::_exit(126);
            ::close_range(3, ~0U, 0);
            if (::chdir(dir.c_str()) != 0) {
                static constexpr char msg[] = "harness: cannot enter the working directory\n";
                [[maybe_unused]] auto w = ::write(2, msg, sizeof msg - 1);
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            static constexpr char msg[] = "harness: exec failed\n";
            [[maybe_unused]] auto w = ::write(2, msg, sizeof msg - 1);
            ::_exit(127);
        }
        pid_ = pid;
    }

    void reap(bool block) {
        if (pid_ <= 0 || status_) return;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path files_;
    std::filesystem::path workDir_;
    std::string binary_;
};

inline void writeFile(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw detail::failure("cannot write " + p.string());
}

// ---------------------------------------------------------------- HTTP

struct HttpResponse {
    int status = 0;
    std::string reason;
    Headers headers;  // in arrival order, names as sent
    std::string body;  // de-chunked

    bool hasHeader(std::string_view name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return detail::iequals(h.first, name); });
    }
    // First value of the header, "" when absent.
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (detail::iequals(k, name)) return v;
        return "";
    }
    std::vector<std::string> headerValues(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers)
            if (detail::iequals(k, name)) out.push_back(v);
        return out;
    }
    rapidjson::Document json() const;
};

inline rapidjson::Document parseJson(std::string_view text) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError())
        throw detail::failure(std::string("invalid JSON (") + rapidjson::GetParseError_En(d.GetParseError()) +
                              " at " + std::to_string(d.GetErrorOffset()) + "): " + std::string(text));
    return d;
}

inline rapidjson::Document HttpResponse::json() const { return parseJson(body); }

inline std::string jsonText(const rapidjson::Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

inline std::string jsonQuote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

inline std::pair<std::string, std::string> bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

namespace detail {

// The first complete answer at the start of `buf`, or nullopt while more
// bytes are needed. With `eof`, a body without framing ends at the end of
// the buffer. Throws on an answer that cannot be HTTP.
inline std::optional<HttpResponse> parseAnswer(std::string_view buf, bool headRequest, bool eof) {
    auto headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (eof) throw failure("incomplete HTTP head: " + std::string(buf.substr(0, 500)));
        return std::nullopt;
    }
    HttpResponse r;
    std::string_view head = buf.substr(0, headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ')
        throw failure("not an HTTP status line: " + std::string(statusLine));
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    r.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : "";
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                      : lineEnd - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw failure("bad header line: " + std::string(line));
        r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::string_view rest = buf.substr(headEnd + 4);
    if (headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (lower(r.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        size_t pos = 0;
        for (;;) {
            auto sizeEnd = rest.find("\r\n", pos);
            if (sizeEnd == std::string_view::npos) break;
            size_t size = std::stoul(std::string(rest.substr(pos, sizeEnd - pos)), nullptr, 16);
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                if (rest.find("\r\n", sizeEnd + 2) == std::string_view::npos) break;
                return r;
            }
            if (rest.size() < sizeEnd + 2 + size + 2) break;
            r.body.append(rest.substr(sizeEnd + 2, size));
            pos = sizeEnd + 2 + size + 2;
        }
        if (eof) throw failure("incomplete chunked body");
        return std::nullopt;
    }
    if (r.hasHeader("Content-Length")) {
        size_t length = std::stoul(r.header("Content-Length"));
        if (rest.size() < length) {
            if (eof) throw failure("body shorter than Content-Length");
            return std::nullopt;
        }
        r.body = std::string(rest.substr(0, length));
        return r;
    }
    if (!eof) return std::nullopt;
    r.body = std::string(rest);
    return r;
}

}  // namespace detail

// Reads the first answer of a raw capture (see rawExchange); throws when the
// capture holds no complete answer.
inline HttpResponse parseHttpResponse(std::string_view raw) {
    return *detail::parseAnswer(raw, false, true);
}

inline HttpResponse http(int port, std::string_view method, std::string_view path, std::string_view body = "",
                         const Headers& headers = {}, Millis timeout = Millis(10000)) {
    auto given = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return detail::iequals(h.first, name); });
    };
    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    if (!given("Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() && !given("Content-Type")) req += "Content-Type: application/json\r\n";
    bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    if ((!body.empty() || bodyMethod) && !given("Content-Length") && !given("Transfer-Encoding"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!given("Connection")) req += "Connection: close\r\n";
    req += "\r\n";
    req.append(body);

    auto deadline = detail::Clock::now() + timeout;
    std::string where = std::string(method) + " " + std::string(path) + " on port " + std::to_string(port);
    detail::Fd s = detail::connectLoopback(port, deadline);
    if (s.fd < 0) throw detail::failure("cannot connect for " + where);
    // A server may answer and close before taking the whole body; what it
    // answered still counts, so a failed send is not an error by itself.
    detail::sendAll(s.fd, req, deadline);
    std::string buf;
    bool head = method == "HEAD";
    for (;;) {
        auto got = detail::readSome(s.fd, buf, deadline);
        if (got == detail::ReadResult::Timeout)
            throw detail::failure("no complete answer within the timeout for " + where + "; got: " +
                                  buf.substr(0, 500));
        bool eof = got == detail::ReadResult::Eof;
        if (eof && buf.empty()) throw detail::failure("connection closed without an answer for " + where);
        if (auto r = detail::parseAnswer(buf, head, eof)) {
            if (!head && !r->body.empty() && detail::lower(r->header("Content-Type")).rfind("application/json", 0) == 0 &&
                detail::answersChecked(port)) {
                std::string mismatch = validateAnswer(method, path, r->status, r->body);
                if (!mismatch.empty())
                    ADD_FAILURE() << "the answer to " << where << " does not match the API document: " << mismatch
                                  << "\nstatus " << r->status << ", body: " << r->body.substr(0, 1000);
            }
            return *r;
        }
    }
}

// Sends `bytes` verbatim and answers all bytes received until the server
// closes the connection or `timeout` passes.
inline std::string rawExchange(int port, std::string_view bytes, Millis timeout = Millis(3000)) {
    auto deadline = detail::Clock::now() + timeout;
    detail::Fd s = detail::connectLoopback(port, deadline);
    if (s.fd < 0) throw detail::failure("cannot connect to port " + std::to_string(port));
    detail::sendAll(s.fd, bytes, deadline);
    std::string buf;
    while (detail::readSome(s.fd, buf, deadline) == detail::ReadResult::Data) {
    }
    return buf;
}

// ---------------------------------------------------------------- fixture

struct RunningApi {
    std::string databaseURL;
    int port = 0;
    std::unique_ptr<ApiProcess> process;

    HttpResponse request(std::string_view method, std::string_view path, std::string_view body = "",
                         const Headers& headers = {}) const {
        return http(port, method, path, body, headers);
    }
};

struct StartOptions {
    Env env{};              // overrides the defaults (DATABASE_URL, PORT, secrets)
    ApiOptions process{};   // working directory, fake clock, ...
    bool migrate = true;    // run POST /v1/api/migrate and require 200
};

inline RunningApi startApi(std::string_view databasePrefix, const StartOptions& options = {}) {
    RunningApi api;
    api.databaseURL = createDatabase(databasePrefix);
    std::string lastError;
    for (int attempt = 0; attempt < 5; ++attempt) {
        api.port = freePort();
        Env env{{"DATABASE_URL", api.databaseURL},
                {"PORT", std::to_string(api.port)},
                {"ACCESS_SECRET", std::string(kAccessSecret)},
                {"SECRET_CODE", std::string(kSecretCode)}};
        for (const auto& [k, v] : options.env) env[k] = v;
        if (options.env.count("PORT")) api.port = std::stoi(options.env.at("PORT"));
        auto proc = std::make_unique<ApiProcess>(env, options.process);
        if (proc->waitForPort(api.port)) {
            api.process = std::move(proc);
            break;
        }
        auto status = proc->running() ? std::string("still running") : "exited with status " +
                                                                            std::to_string(*proc->waitForExit());
        lastError = "the service did not listen on port " + std::to_string(api.port) + " (" + status +
                    "); stderr:\n" + proc->stderrText() + "\nstdout:\n" + proc->stdoutText();
        // Only a lost race for the port is worth another try.
        if (proc->running() || options.env.count("PORT")) break;
    }
    if (!api.process) throw detail::failure(lastError);
    if (options.migrate) {
        auto code = options.env.count("SECRET_CODE") ? options.env.at("SECRET_CODE") : std::string(kSecretCode);
        auto r = api.request("POST", "/v1/api/migrate", "{\"secretCode\":" + jsonQuote(code) + "}");
        if (r.status != 200)
            throw detail::failure("migration answered " + std::to_string(r.status) + ": " + r.body);
    }
    return api;
}

struct SignedUp {
    std::string id;
    Headers auth;
};

inline SignedUp signUp(const RunningApi& api, const std::string& name) {
    const std::string email = jsonQuote(name + "@example.org"), password = jsonQuote("pw-" + name);
    auto reg = api.request("POST", "/v1/auth/register",
                           "{\"username\":" + jsonQuote(name) + ",\"email\":" + email + ",\"password\":" + password + "}");
    if (reg.status != 200) throw detail::failure("register " + name + ": " + reg.body);
    auto login = api.request("POST", "/v1/auth/login", "{\"email\":" + email + ",\"password\":" + password + "}");
    if (login.status != 200) throw detail::failure("login " + name + ": " + login.body);
    return {reg.json()["id"].GetString(), {bearer(login.json()["token"].GetString())}};
}

}  // namespace harness
