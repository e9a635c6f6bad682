#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/middleware/cors.hpp"
#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/http/http.hpp"
#include "support/tcp_state.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using platform::http::Context;
using platform::http::Engine;

namespace {

// A blocking loopback client over raw bytes, so tests can send exactly the
// framing they mean. Every read gives up after a few seconds.
class Client {
public:
    // `receiveBuffer`: a small kernel buffer makes a client that does not
    // read stall the server's writes sooner.
    explicit Client(unsigned short port, int receiveBuffer = 0) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        localPort_ = harness::tcp::localPort(fd_);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Waits until the server has read all this client sent: the request,
    // or the part of it sent so far, is the server's before the test goes on.
    bool taken() const {
        return harness::eventually([&] { return harness::tcp::serverTookAll(fd_, port_); });
    }
    // Waits until the server's end no longer shows the connection (after
    // reset(): the reset has reached it).
    bool goneForServer() const {
        return harness::eventually([&] { return harness::tcp::serverEnds(port_, localPort_).empty(); });
    }
    // Waits until some of an answer has arrived, unread.
    bool answerArriving() const {
        return harness::eventually([&] { return harness::tcp::unread(fd_) > 0; });
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Gone for good: the close resets the connection.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    // Shuts the sending side only; the answer can still be read.
    void halfClose() { ::shutdown(fd_, SHUT_WR); }
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Headers stay in arrival order with duplicates kept. header() gives the first match, ignoring
    // case, and an empty string when there is none, so has() is the way to tell a missing header
    // from an empty one.
    struct Response {
        std::string statusLine;
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string header(std::string_view name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
            return {};
        }
        bool has(std::string_view name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
            return false;
        }
    };

    // Reads one response; nullopt when the connection closed (or timed out) first.
    // `noBody`: the answer to a HEAD request.
    std::optional<Response> read(bool noBody = false) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Response r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        r.statusLine = head.substr(0, lineEnd);
        r.status = std::stoi(r.statusLine.substr(9, 3));
        while (lineEnd != std::string::npos) {
            size_t next = head.find("\r\n", lineEnd + 2);
            std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            lineEnd = next;
        }
        size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
        if (noBody) length = 0;
        while (buf_.size() < length)
            if (!fill()) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // Exactly `n` bytes as they came, or fewer when the connection closed
    // or went quiet first.
    std::string readRaw(size_t n) {
        // Stopping early is not an error here: the caller compares the result, and a short string
        // fails that comparison while showing what did arrive.
        while (buf_.size() < n)
            if (!fill()) break;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }

    // Everything until the connection ends; `reset`: it ended with a reset,
    // not an orderly close (nor a quiet spell).
    std::string readToEnd(bool& reset) {
        // Calls recv itself instead of fill(), because the way the connection ended is told by the
        // return value and errno, which fill() reduces to false. Bytes buffered by earlier reads
        // come first in the result.
        char tmp[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n > 0) {
                buf_.append(tmp, static_cast<size_t>(n));
                continue;
            }
            // An orderly close gives n == 0 and a timeout gives another errno, so both leave reset
            // false.
            reset = n < 0 && errno == ECONNRESET;
            return std::exchange(buf_, {});
        }
    }

    // True when the server has closed the connection (EOF or reset) with no
    // further bytes.
    bool closedByPeer() {
        // Leftover bytes mean the server sent more than the test has consumed, which counts as a
        // failure here even if the connection did close afterwards. A timeout also answers false,
        // so a connection that wrongly stays open costs the full 10 s. If a byte does arrive, it
        // is consumed.
        if (!buf_.empty()) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // True when nothing arrives (no bytes, no close) for `quiet`.
    bool quietFor(std::chrono::milliseconds quiet) {
        // poll reports a close as readable too, so both data and EOF end the quiet. With 0 ms it
        // is an instant check whether anything has happened yet.
        if (!buf_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

private:
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    unsigned short port_;
    int localPort_ = 0;
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// One server on an ephemeral loopback port for the life of a test.
class Server {
public:
    // serve blocks until it is stopped, so it runs on its own thread while the constructor waits
    // for the port. The options are taken by value, so the caller's copy keeps its own port and
    // can be used again. The engine is held by reference and must outlive this object.
    Server(const Engine& engine, platform::http::ServerOptions opts) {
        // Port 0 lets the kernel choose a free one, so servers do not collide. The number it
        // picked is known only through onListening.
        opts.port = "0";
        std::promise<unsigned short> ready;
        auto readyFuture = ready.get_future();
        opts.onListening = [&ready](const std::string& addr) {
            ready.set_value(static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1))));
        };
        // Runs on the server's side while the test thread waits in waitFaults, hence the lock and
        // the wake-up.
        opts.onFault = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            faults_.push_back(line);
            cv_.notify_all();
        };
        thread_ = std::jthread([this, &engine, opts](std::stop_token st) mutable {
            opts.stop = st;
            result_ = platform::http::serve(engine, opts);
        });
        // If the server does not report that it is listening in time, port_ stays 0. Tests check
        // for that first, since each later failure would otherwise look like a connection problem.
        if (readyFuture.wait_for(10s) == std::future_status::ready) port_ = readyFuture.get();
    }
    ~Server() { stop(); }
    // Asks for a graceful stop and waits until serve has returned; answers
    // what it returned.
    std::string stop() {
        // The join is what makes result_ readable without a lock: the thread writes it last. A
        // second call finds nothing to join and answers the same string, so a test may call stop()
        // itself and leave the destructor to call it again.
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    unsigned short port() const { return port_; }
    std::vector<std::string> waitFaults(size_t n) {
        std::unique_lock lock(mu_);
        // Returns what has been collected even when fewer than n lines came in time, so callers
        // check the size. With n == 0 it is an immediate snapshot, used to show that no fault was
        // reported.
        cv_.wait_for(lock, 10s, [&] { return faults_.size() >= n; });
        return faults_;
    }

private:
    unsigned short port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> faults_;
    std::string result_;
    // Declared after the state it writes, so on destruction the thread goes before the mutex, the
    // fault list and the result.
    std::jthread thread_;
};

// Counters that the /sleep handler updates from the server's side and the test reads from its own
// thread, hence atomics. maxRunning is the highest number of handlers seen inside at once.
struct Probe {
    std::atomic<int> running{0}, maxRunning{0}, finished{0};
};

// The routes keep a pointer to probe, so it must live until the server has stopped. Each route
// stands for one kind of behaviour: a plain answer, an echo, an exception, a broken header, a
// suspension and an attempt to override framing.
void buildEngine(Engine& e, Probe& probe) {
    Probe* current = &probe;
    e.use(middleware::CORSMiddleware());
    e.handle("GET", "/hello", {[](Context& c) { c.answer(200, R"({"a":1})"); }}, "hello");
    e.handle("POST", "/echo", {[](Context& c) { c.answer(200, c.request().body); }}, "echo");
    e.handle("GET", "/throw", {[](Context&) { throw std::runtime_error("boom\nsecond line"); }}, "throw");
    e.handle("GET", "/bad-header", {[](Context& c) {
                 // The embedded line break would turn one header into two on the wire. The tests
                 // expect a fault and no answer at all for this route.
                 c.setHeader("X-Bad", "a\r\nInjected: 1");
                 c.answer(200, "{}");
             }},
             "bad header");
    e.handle("GET", "/sleep", {[current](Context& c) {
                 int now = ++current->running;
                 int seen = current->maxRunning.load();
                 // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                 // ends either when this handler's count has been stored or when another has
                 // already stored one at least as high.
                 while (now > seen && !current->maxRunning.compare_exchange_weak(seen, now)) {
                 }
                 platform::fiber::sleepFor(50ms);  // suspends the request, not its thread
                 --current->running;
                 // Counted before the answer is given, so a client that holds its answer knows its
                 // handler is already in finished.
                 ++current->finished;
                 c.answer(200, "{}");
             }},
             "sleep");
    e.handle("GET", "/framing", {[](Context& c) {
                 c.setHeader("X-A", "1");
                 c.setHeader("Content-Length", "99");
                 c.setHeader("Connection", "close");
                 c.setHeader("Transfer-Encoding", "chunked");
                 c.answer(201, "{}");
             }},
             "framing");
    e.noRoute([](Context& c) { c.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})"); });
}

// A stage list that waits at a gate the test opens, counting who got in.
// Holds requests until released; a held request waits as a request that
// waits for the database does, without holding its network thread.
struct Gate {
    platform::fiber::Event open;
    std::atomic<int> entered{0};
    void release() { open.set(); }
    void pass() {
        ++entered;
        open.wait(20s);
    }
    bool waitEntered(int n) {
        return harness::eventually([&] { return entered.load() >= n; });
    }
};

// No middleware here, so answers carry no CORS headers. The gate is captured by reference and must
// outlive the server.
void gatedEngine(Engine& e, Gate& gate) {
    e.handle("GET", "/hold", {[&gate](Context& c) {
                 gate.pass();
                 c.answer(200, R"({"held":1})");
             }},
             "hold");
    e.handle("GET", "/hello", {[](Context& c) { c.answer(200, R"({"a":1})"); }}, "hello");
    e.handle("POST", "/echo", {[](Context& c) { c.answer(200, c.request().body); }}, "echo");
}

const char* kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// A test's own server: the test fills in `engine` (buildEngine, gatedEngine,
// or routes of its own) and `options`, which start at one network thread and
// one worker, then start() serves them and answers the port (0 when it did
// not listen). `server` is declared last, so it stops before what its
// handlers use goes.
class Served : public ::testing::Test {
protected:
    Served() {
        options.ioThreads = 1;
        options.workers = 1;
    }
    unsigned short start() {
        server.emplace(engine, options);
        return server->port();
    }
    Probe probe;
    Gate gate;
    Engine engine;
    platform::http::ServerOptions options;
    std::optional<Server> server;
};

class Serve : public Served {};
class Limits : public Served {};

// The usual routes on two network threads with a small body limit.
class ServerTest : public Served {
protected:
    ServerTest() {
        buildEngine(engine, probe);
        options.ioThreads = 2;
        options.workers = 8;
        options.bodyLimit = 1024;
        start();
    }
};

}  // namespace

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    ASSERT_NE(server->port(), 0);
    Client c(server->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
               "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(first->body, R"({"a":1})");
    EXPECT_EQ(first->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(first->header("Content-Length"), "7");
    EXPECT_EQ(first->header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(first->has("Connection"));
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello");

    // A HEAD answer carries no body bytes, so the next answer is not garbled.
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"a":1})");
}

TEST_F(ServerTest, AnswersPreflightAndMissingPagesWithCorsHeaders) {
    Client c(server->port());
    ASSERT_TRUE(c.send("OPTIONS /v1/wallet HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto pre = c.read();
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_FALSE(pre->has("Content-Length"));
    EXPECT_FALSE(pre->has("Content-Type"));
    EXPECT_EQ(pre->header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
    auto missing = c.read();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
    EXPECT_EQ(missing->header("Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerTest, FramingHeadersAreTheServersOwn) {
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /framing HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string want =
        "HTTP/1.1 201 Created\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Headers: Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, "
        "Authorization, accept, origin, Cache-Control, X-Requested-With\r\n"
        "Access-Control-Allow-Methods: POST, OPTIONS, GET, PUT\r\n"
        "Access-Control-Expose-Headers: X-Request-Id, Content-Disposition, Retry-After\r\n"
        "X-A: 1\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 2\r\n"
        "\r\n"
        "{}";
    EXPECT_EQ(c.readRaw(want.size()), want);
    auto next = c.read();  // still open: the handler's Connection header was dropped
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"a":1})");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveWasAsked) {
    {
        Client c(server->port());
        ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
        EXPECT_EQ(r->body, R"({"a":1})");
        EXPECT_TRUE(c.closedByPeer());
    }
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.read());
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, Http11ConnectionCloseIsHonoured) {
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, RefusesMalformedOrOverLimitRequestsAndCloses) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"TE with CL",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"CL then TE not chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400},
        {"TE not exactly chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"TE repeated",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"CL repeated", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"CL list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
        {"CL conflicting", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         400},
        {"bad escape in path", "GET /hel%zzlo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"garbage", "NOT HTTP\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"two Host headers in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400},
        {"folded line, blank", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"folded line, tab", "GET /hello HTTP/1.1\r\nX-A: a\r\n\tb\r\nHost: x\r\n\r\n", 400},
        {"header over limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         431},
        {"body over limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'),
         413},
        {"chunked body over limit",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c') +
             "\r\n1\r\nc\r\n0\r\n\r\n",
         413},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(server->port());
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    // Right at the limits everything is served.
    Client c(server->port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b') +
                       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto full = c.read();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body.size(), 1024u);
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "abc");
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
    Client c(server->port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("ok"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, FaultEndsOnlyItsRequest) {
    size_t faults = 0;
    for (const char* target : {"/throw", "/bad-header"}) {
        SCOPED_TRACE(target);
        Client c(server->port());
        ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_FALSE(c.read());  // no answer at all
        EXPECT_TRUE(c.closedByPeer());
        auto lines = server->waitFaults(++faults);
        ASSERT_EQ(lines.size(), faults);
        EXPECT_NE(lines.back().find(target), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().find('\n'), std::string::npos);
    }
    EXPECT_NE(server->waitFaults(1)[0].find("boom second line"), std::string::npos);
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ClientLeavingCostsOnlyItsRequest) {
    {
        Client c(server->port());
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"));
    }
    {
        // Gone while its handler sleeps: the handler still runs to its end.
        Client c(server->port());
        ASSERT_TRUE(c.send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(harness::eventually([&] { return probe.running.load() + probe.finished.load() > 0; }));
    }
    EXPECT_TRUE(harness::eventually([&] { return probe.finished.load() == 1; }));
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Serve, ReportsListenFailures) {
    Engine e;
    for (const char* port : {"99999", "http", "-1", ""}) {
        platform::http::ServerOptions o;
        o.port = port;
        o.ioThreads = 1;
        o.workers = 1;
        std::string err = platform::http::serve(e, o);
        EXPECT_NE(err.find("invalid port"), std::string::npos) << port << ": " << err;
    }

    platform::http::ServerOptions o;
    o.ioThreads = 1;
    o.workers = 1;
    Server first(e, o);
    ASSERT_NE(first.port(), 0);
    o.port = std::to_string(first.port());
    std::string err = platform::http::serve(e, o);  // returns at once: the port is taken
    EXPECT_NE(err.find("bind"), std::string::npos) << err;
}

TEST_F(Serve, WaitingHandlersOverlapOnTwoNetworkThreads) {
    buildEngine(engine, probe);
    options.ioThreads = 2;
    options.workers = 64;
    const auto port = start();
    ASSERT_NE(port, 0);

    constexpr int kClients = 64;
    std::atomic<int> ok{0};
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                Client c(port);
                if (!c.send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n")) return;
                auto r = c.read();
                if (r && r->status == 200) ++ok;
            });
    }
    EXPECT_EQ(ok.load(), kClients);
    // Sleeping handlers overlap beyond the two network threads: a sleep
    // suspends its request, not the thread (counted, not timed, so that a
    // slow machine cannot break it).
    EXPECT_GT(probe.maxRunning.load(), 2);
}

TEST_F(Serve, ListsThatNeverBlockDoNotWaitForTheWorkers) {
    using platform::http::Blocking;
    engine.use(middleware::CORSMiddleware());
    engine.handle("GET", "/hold", {[this](Context& c) {
                      gate.pass();
                      c.answer(200, "{}");
                  }},
                  "hold");
    engine.handle("GET", "/quick", {[](Context& c) { c.answer(200, R"({"q":1})"); }}, "quick", Blocking::never);
    engine.noRoute([](Context& c) { c.answer(404, "{}"); });
    const auto port = start();
    ASSERT_NE(port, 0);
    std::atomic<int>& held = gate.entered;

    // The one worker is taken by /hold; a second blocking request waits.
    Client holder(port), waiting(port);
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.waitEntered(1));
    ASSERT_TRUE(waiting.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(waiting.taken());

    Client c(port);
    struct Case {
        const char* request;
        int status;
    };
    for (const Case& k :
         {Case{"GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", 200}, Case{"OPTIONS /hold HTTP/1.1\r\nHost: x\r\n\r\n", 204},
          Case{"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", 404}, Case{"GET /quick/ HTTP/1.1\r\nHost: x\r\n\r\n", 301}}) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
    }
    EXPECT_EQ(held.load(), 1);  // the second /hold has not started

    gate.release();
    for (Client* h : {&holder, &waiting}) {
        auto r = h->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(held.load(), 2);
}

TEST_F(Serve, AClientThatDoesNotReadHoldsNoWorker) {
    using platform::http::Blocking;
    // Static: the routes must not outlive it when the test ends early.
    static const std::string big = [] {
        std::string b(16u << 20, 'x');
        for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>('a' + (i / 4096) % 26);
        return b;
    }();
    engine.handle("GET", "/big", {[](Context& c) { c.answer(200, big); }}, "big");
    engine.handle("GET", "/big-inline", {[](Context& c) { c.answer(200, big); }}, "big inline", Blocking::never);
    engine.handle("GET", "/hello", {[](Context& c) { c.answer(200, R"({"a":1})"); }}, "hello");
    const auto port = start();
    ASSERT_NE(port, 0);

    for (const char* route : {"/big", "/big-inline"}) {
        SCOPED_TRACE(route);
        // The answer cannot all go out while nobody reads it, and the
        // request behind it waits its turn.
        Client stalled(port, 4096);
        ASSERT_TRUE(stalled.send(std::string("GET ") + route + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                                 "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(stalled.answerArriving());

        Client other(port);
        ASSERT_TRUE(other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto quick = other.read();
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->status, 200);

        auto first = stalled.read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->header("Content-Length"), std::to_string(big.size()));
        EXPECT_TRUE(first->body == big);
        auto second = stalled.read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, R"({"a":1})");
    }
}

TEST_F(Limits, SlowOrIdleConnectionsAreClosedAtTheirTimeLimits) {
    buildEngine(engine, probe);
    options.workers = 2;
    options.headerTimeout = 300ms;
    options.bodyTimeout = 300ms;
    options.idleTimeout = 300ms;
    const auto port = start();
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        std::string sent;
        bool answeredFirst;  // one request is answered before the stall
    };
    const std::vector<Case> stalls = {
        {"idle before any request", "", false},
        {"idle after an answer", kHello, true},
        {"header half sent", "GET /hello HTTP/1.1\r\nHost: x\r\n", false},
        {"body paused", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf", false},
    };
    for (const auto& k : stalls) {
        SCOPED_TRACE(k.name);
        Client c(port);
        ASSERT_TRUE(c.send(k.sent));
        if (k.answeredFirst) {
            ASSERT_TRUE(c.read());
        }
        EXPECT_FALSE(c.read());  // closed, with no answer, well before the client's 10 s
        EXPECT_TRUE(c.closedByPeer());
    }

    // The connections of a thread have their limits looked at together:
    // some of them gone (reset, closed) leave the others' limits in force.
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(clients.back()->send(kHello));
            ASSERT_TRUE(clients.back()->read());
        }
        clients[1]->reset();
        clients[4]->close();
        const size_t waiting[] = {0, 2, 3};
        for (size_t i : waiting) {
            SCOPED_TRACE(i);
            EXPECT_FALSE(clients[i]->read());
            EXPECT_TRUE(clients[i]->closedByPeer());
        }
    }

    // A header is bounded as a whole: bytes trickling in faster than any
    // pause limit do not keep it open.
    {
        Client c(port);
        std::string header = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
        bool cut = false;
        for (char ch : header) {
            if (!c.send(std::string_view(&ch, 1))) {
                cut = true;
                break;
            }
            std::this_thread::sleep_for(30ms);
            if (!c.quietFor(0ms)) {
                cut = true;
                break;
            }
        }
        EXPECT_TRUE(cut);
        EXPECT_FALSE(c.read());
    }
    // A body's limit is per pause: one trickling in under it is served,
    // although it takes longer than the limit in all.
    {
        Client c(port);
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
        for (char ch : std::string("abcdef")) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
        }
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "abcdef");
    }
}

TEST_F(Limits, BodiesInProgressShareOneBudget) {
    gatedEngine(engine, gate);
    options.ioThreads = 2;
    options.workers = 4;
    options.bodyLimit = 1 << 20;
    options.bodyBudget = 100 * 1024;
    const auto port = start();
    ASSERT_NE(port, 0);
    auto post = [](size_t length) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    // One body of 80 KiB, held unfinished, takes most of the budget.
    Client holder(port);
    ASSERT_TRUE(holder.send(post(80 * 1024) + std::string(40 * 1024, 'h')));
    ASSERT_TRUE(holder.taken());

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"declared beyond what is left", post(40 * 1024) + std::string(40 * 1024, 'b'), 503},
        {"chunked, growing beyond it",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'c') +
             "\r\n8000\r\n" + std::string(0x8000, 'c') + "\r\n0\r\n\r\n",
         503},
        {"small enough", post(1000) + std::string(1000, 's'), 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        c.send(k.request);  // the server may answer and close before taking it all
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 503) {
            EXPECT_TRUE(c.closedByPeer());
        }
    }
    {
        // Others are still served meanwhile.
        Client c(port);
        ASSERT_TRUE(c.send(kHello));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }

    // The holder completes and is answered; its share comes back.
    ASSERT_TRUE(holder.send(std::string(40 * 1024, 'h')));
    auto done = holder.read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body.size(), 80u * 1024);
    Client again(port);
    ASSERT_TRUE(again.send(post(90 * 1024) + std::string(90 * 1024, 'a')));
    auto r = again.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Limits, AtTheConnectionCapIdleConnectionsMakeRoom) {
    gatedEngine(engine, gate);
    options.ioThreads = 2;
    options.workers = 2;
    options.maxConnections = 4;
    const auto port = start();
    ASSERT_NE(port, 0);

    {
        // Four idle keep-alive connections hold the cap; each new client
        // closes the oldest of them and is served.
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(idle.back()->send(kHello));
            ASSERT_TRUE(idle.back()->read());
        }
        std::vector<std::unique_ptr<Client>> fresh;  // kept open: the cap stays full
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            fresh.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(fresh.back()->send(kHello));
            auto r = fresh.back()->read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(idle[static_cast<size_t>(round)]->closedByPeer());
        }
        ASSERT_TRUE(idle[2]->send(kHello));  // a younger one still works
        EXPECT_TRUE(idle[2]->read());
    }
    ASSERT_TRUE(harness::eventually([&] { return harness::tcp::serverEnds(port).empty(); }));  // seen gone

    // Four connections busy in the middle of a request: none can make room,
    // so a new one is closed at once.
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(busy.back()->send("GET /hello HTTP/1.1\r\n"));
    }
    for (auto& c : busy) ASSERT_TRUE(c->taken());
    Client refused(port);
    refused.send(kHello);
    EXPECT_FALSE(refused.read());
    EXPECT_TRUE(refused.closedByPeer());
    // The busy ones are unharmed.
    ASSERT_TRUE(busy[0]->send("Host: x\r\n\r\n"));
    auto r = busy[0]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A request already in the socket makes its connection busy for the cap,
// even while its network thread has not yet read it; and one that arrives
// while its connection is still answering the last is read and served.
TEST_F(Limits, AtTheConnectionCapARequestThatHasArrivedIsNotTakenForIdle) {
    gatedEngine(engine, gate);
    std::promise<void> unstall;
    std::shared_future<void> stalled = unstall.get_future().share();
    std::atomic<int> stalls{0};
    // Holds its network thread itself, not just a coroutine on it.
    engine.handle("GET", "/stall", {[&](Context& c) {
                      ++stalls;
                      stalled.wait_for(20s);
                      c.answer(200, R"({"stalled":1})");
                  }},
                  "stall", platform::http::Blocking::never);
    options.ioThreads = 2;
    options.workers = 2;
    options.maxConnections = 6;
    const auto port = start();
    ASSERT_NE(port, 0);

    // Connections go to the network threads in groups of four: these four
    // fill the first (where new ones are accepted), busy mid-header.
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(busy.back()->send("GET /hello HTTP/1.1\r\n"));
        ASSERT_TRUE(busy.back()->taken());
    }
    // On the second thread: one idle after an answer, and one that stalls
    // the thread and sends its next request meanwhile.
    Client waiting(port);
    ASSERT_TRUE(waiting.send(kHello));
    ASSERT_TRUE(waiting.read());
    Client staller(port);
    ASSERT_TRUE(staller.send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(harness::eventually([&] { return stalls.load() == 1; }));
    ASSERT_TRUE(staller.send(kHello));
    ASSERT_TRUE(waiting.send(kHello));  // here, though not read yet

    Client refused(port);
    refused.send(kHello);
    EXPECT_FALSE(refused.read());
    EXPECT_TRUE(refused.closedByPeer());

    unstall.set_value();
    for (int i = 0; i < 2; ++i) {
        auto r = staller.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    auto r = waiting.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Limits, RequestsThatWaitedTooLongOrWhoseClientLeftDoNotRun) {
    gatedEngine(engine, gate);
    options.queueTimeout = 400ms;
    const auto port = start();
    ASSERT_NE(port, 0);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

    // The one worker is held; behind it one client leaves, one stays.
    Client first(port), leaving(port), staying(port);
    ASSERT_TRUE(first.send(hold));
    ASSERT_TRUE(gate.waitEntered(1));
    ASSERT_TRUE(leaving.send(hold));
    ASSERT_TRUE(staying.send(hold));
    ASSERT_TRUE(leaving.taken());
    ASSERT_TRUE(staying.taken());
    leaving.reset();
    ASSERT_TRUE(leaving.goneForServer());
    gate.release();
    for (Client* c : {&first, &staying}) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(gate.entered.load(), 2);  // the one that left never ran

    // A request queued past the limit is answered 503 without running.
    Gate second;
    Engine e2;
    gatedEngine(e2, second);
    Server server2(e2, options);
    Client holder(server2.port()), late(server2.port());
    ASSERT_TRUE(holder.send(hold));
    ASSERT_TRUE(second.waitEntered(1));
    ASSERT_TRUE(late.send(hold));
    ASSERT_TRUE(late.taken());
    std::this_thread::sleep_for(options.queueTimeout + 200ms);  // queued past the limit
    second.release();
    auto held = holder.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);
    auto r = late.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(second.entered.load(), 1);
}

TEST_F(Limits, StopLetsRequestsInFlightFinishAndClosesIdleConnections) {
    gatedEngine(engine, gate);
    options.ioThreads = 2;
    options.workers = 8;
    options.drainTimeout = 10s;
    const auto port = start();
    ASSERT_NE(port, 0);

    constexpr int kInFlight = 6;
    std::vector<std::unique_ptr<Client>> inFlight, idle;
    for (int i = 0; i < kInFlight; ++i) {
        inFlight.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(inFlight.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->send(kHello));
        ASSERT_TRUE(idle.back()->read());
    }
    ASSERT_TRUE(gate.waitEntered(kInFlight));

    std::string result = "not returned";
    std::jthread stopper([&] { result = server->stop(); });
    for (auto& c : idle) {
        EXPECT_TRUE(c->closedByPeer());
    }
    // No longer accepting: a new client gets no answer.
    {
        Client late(port);
        if (late.connected()) {
            late.send(kHello);
            EXPECT_FALSE(late.read());
        }
    }
    gate.release();
    for (auto& c : inFlight) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c->closedByPeer());
    }
    stopper.join();
    EXPECT_EQ(result, "");
}

TEST_F(Limits, UnderOverloadTheNewestRequestRunsFirst) {
    // Owned by the route too: the server outlives the test's body.
    struct Notes {
        std::mutex mu;
        std::vector<std::string> order;
    };
    auto notes = std::make_shared<Notes>();
    gatedEngine(engine, gate);
    engine.handle("GET", "/note", {[notes](Context& c) {
                      std::lock_guard lock(notes->mu);
                      notes->order.push_back(c.query("n"));
                      c.answer(200, "{}");
                  }},
                  "note");
    const auto port = start();
    ASSERT_NE(port, 0);

    Client holder(port);
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.waitEntered(1));
    std::vector<std::unique_ptr<Client>> queued;
    for (const char* n : {"1", "2", "3"}) {
        queued.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(queued.back()->send(std::string("GET /note?n=") + n + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(queued.back()->taken());
    }
    gate.release();
    for (auto& c : queued) ASSERT_TRUE(c->read());
    // Three waiting for one worker: newest first until no more wait than
    // there are workers, then in order.
    std::lock_guard lock(notes->mu);
    EXPECT_EQ(notes->order, (std::vector<std::string>{"3", "2", "1"}));
}

namespace {

// Routes that stream their answers, and what the observer saw of them.
struct StreamProbe {
    // Counts pieces that write() accepted, which includes bytes still sitting in buffers, so it
    // can be more than the client has received.
    std::atomic<size_t> accepted{0};  // bytes /flood's writes took
    std::atomic<bool> writeFailed{false};
    platform::fiber::Event floodStopped;
    std::mutex mu;
    std::vector<std::string> ends;  // "path status answered streamed" per request
    Gate gate;
};

void streamEngine(Engine& e, StreamProbe& p) {
    // ?cut=throw / ?cut=return: a fault after the header went out.
    e.handle("GET", "/stream", {[](Context& c) {
                 c.setHeader("Content-Type", "text/plain");
                 const std::string cut = c.query("cut");
                 c.beginStream(200);
                 // The status line has gone out by now, so this answer can no longer change
                 // anything. The tests expect the client to see 200 and the observer to record 200
                 // too.
                 c.answer(500, "ignored");
                 c.write("alpha");
                 c.write("");
                 c.write("beta");
                 if (cut == "throw") throw std::runtime_error("the source failed");
                 // Leaves the stream open. Unlike a normal end, this must reach the client as a
                 // cut body and be reported as a fault.
                 if (cut == "return") return;
                 c.endStream();
             }},
             "stream");
    e.handle("GET", "/held-stream", {[&p](Context& c) {
                 c.beginStream(200);
                 c.write("a");
                 // Holds the handler between two pieces, so that a stop can arrive while the
                 // answer is half written.
                 p.gate.pass();
                 c.write("b");
                 c.endStream();
             }},
             "held stream");
    // Far more than any socket buffers: only a reader that takes it all
    // lets it finish.
    e.handle("GET", "/flood", {[&p](Context& c) {
                 c.beginStream(200);
                 // 4096 pieces of 64 KiB make 256 MiB.
                 const std::string piece(64 * 1024, 'x');
                 for (int i = 0; i < 4096; ++i) {
                     // A false return is the handler's sign that nobody will take the rest, so it
                     // stops producing. In the tests this path is the expected one, which is why
                     // the loop needs no endStream after it.
                     if (!c.write(piece)) {
                         p.writeFailed = true;
                         break;
                     }
                     p.accepted += piece.size();
                 }
                 // Set on both ways out of the loop, so a test waiting for it also wakes if the
                 // flood runs to its end, and then fails on writeFailed.
                 p.floodStopped.set();
             }},
             "flood");
    e.handle("GET", "/hello", {[](Context& c) { c.answer(200, R"({"a":1})"); }}, "hello");
}

platform::http::ServerOptions streamOptions(StreamProbe& p) {
    platform::http::ServerOptions o;
    o.ioThreads = 1;
    o.workers = 8;
    auto observer = std::make_shared<platform::http::RequestObserver>();
    // Writes one line per finished request. path leaves out the query, so "/stream?cut=throw"
    // becomes "/stream 200 cut 9", where 9 is the length of "alpha" plus "beta" without chunk
    // framing.
    observer->end = [&p](const Context& c, const platform::http::RouteInfo*, bool answered, std::chrono::nanoseconds) {
        std::lock_guard lock(p.mu);
        p.ends.push_back(c.request().path + " " + std::to_string(c.status()) + " " + (answered ? "answered" : "cut") +
                         " " + std::to_string(c.streamed()));
    };
    o.observer = observer;
    return o;
}

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";

class Stream : public Served {
protected:
    Stream() {
        streamEngine(engine, p);
        options = streamOptions(p);
    }
    ~Stream() override { server.reset(); }  // before the probe its routes use
    StreamProbe p;
};

}  // namespace

TEST_F(Stream, ChunkedKeepsTheConnectionAndHttp10ClosesIt) {
    const auto port = start();
    ASSERT_NE(port, 0);

    Client c(port);
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The empty piece sends nothing (it would end the body); the later
    // answer is ignored.
    const std::string chunked = kStreamHead + "5\r\nalpha\r\n4\r\nbeta\r\n0\r\n\r\n";
    EXPECT_EQ(c.readRaw(chunked.size()), chunked);
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"a":1})");

    // HTTP/1.0 knows no chunks: the close ends the body, even when the
    // client asked to keep the connection.
    Client old(port);
    ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    bool reset = true;
    EXPECT_EQ(old.readToEnd(reset), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nalphabeta");
    EXPECT_FALSE(reset);

    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.ends,
              (std::vector<std::string>{"/stream 200 answered 9", "/hello 200 answered 0", "/stream 200 answered 9"}));
    EXPECT_EQ(server->waitFaults(0).size(), 0u);
}

TEST_F(Stream, AFaultAfterTheHeaderCutsTheBody) {
    const auto port = start();
    ASSERT_NE(port, 0);
    // The connection is reset: over HTTP/1.0, where the close ends a body,
    // an orderly close would pass a cut body off as whole.
    const struct {
        const char* version;
        const char* cut;
        const char* fault;
        std::string sent;
    } cases[] = {
        {"1.1", "throw", "the source failed", kStreamHead + "5\r\nalpha\r\n4\r\nbeta"},
        {"1.1", "return", "the streamed answer was not finished", kStreamHead + "5\r\nalpha\r\n4\r\nbeta"},
        {"1.0", "throw", "the source failed", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nalphabeta"},
    };
    size_t faults = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.version) + " " + k.cut);
        Client c(port);
        ASSERT_TRUE(c.send(std::string("GET /stream?cut=") + k.cut + " HTTP/" + k.version + "\r\nHost: x\r\n\r\n"));
        // At most what was written, and no final chunk.
        bool reset = false;
        const std::string got = c.readToEnd(reset);
        EXPECT_TRUE(reset);
        EXPECT_TRUE(k.sent.starts_with(got.substr(0, std::min(got.size(), k.sent.size())))) << got;
        EXPECT_LE(got.size(), k.sent.size() + 2) << got;
        auto lines = server->waitFaults(++faults);
        ASSERT_EQ(lines.size(), faults);
        EXPECT_NE(lines.back().find("GET /stream"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(k.fault), std::string::npos) << lines.back();
    }
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.ends, (std::vector<std::string>{"/stream 200 cut 9", "/stream 200 cut 9", "/stream 200 cut 9"}));
}

TEST_F(Stream, AReaderThatStallsOrLeavesHoldsTheWriterBack) {
    const struct {
        const char* name;
        bool leave;
    } cases[] = {{"stalls past the body timeout", false}, {"leaves", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A server and seen of its own per case.
        StreamProbe seen;
        Engine e;
        streamEngine(e, seen);
        auto o = streamOptions(seen);
        o.bodyTimeout = 500ms;
        Server own(e, o);
        ASSERT_NE(own.port(), 0);

        Client reader(own.port(), 4096);
        ASSERT_TRUE(reader.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(reader.readRaw(kStreamHead.size()).substr(0, 15), "HTTP/1.1 200 OK");
        // The one network thread is not held by the waiting writer.
        Client other(own.port());
        ASSERT_TRUE(other.send(kHello));
        auto quick = other.read();
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->status, 200);
        if (k.leave) reader.close();

        ASSERT_TRUE(seen.floodStopped.wait(20s));
        EXPECT_TRUE(seen.writeFailed.load());
        // What the kernel buffers and a few tens of KiB, not the 256 MiB
        // the writer offered.
        EXPECT_LT(seen.accepted.load(), size_t{16} << 20);
        if (!k.leave) {
            reader.readRaw(size_t{64} << 20);
            EXPECT_TRUE(reader.closedByPeer());
        }
        EXPECT_EQ(own.stop(), "");
        EXPECT_EQ(own.waitFaults(0).size(), 0u);  // a reader gone is no fault
        std::lock_guard lock(seen.mu);
        ASSERT_EQ(seen.ends.size(), 2u);
        EXPECT_EQ(seen.ends[1].rfind("/flood 200 cut ", 0), 0u) << seen.ends[1];
    }
}

TEST_F(Stream, StopLetsAStreamFinishAndCutsOneStalledPastTheDrainLimit) {
    options.drainTimeout = 1s;
    const auto port = start();
    ASSERT_NE(port, 0);

    Client held(port);
    ASSERT_TRUE(held.send("GET /held-stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(p.gate.waitEntered(1));
    Client stalled(port, 4096);
    ASSERT_TRUE(stalled.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(harness::eventually([&] { return p.accepted.load() > 0; }));

    std::string result = "not returned";
    std::jthread stopper([&] { result = server->stop(); });
    p.gate.release();
    const std::string rest = held.readRaw(1 << 20);
    EXPECT_TRUE(rest.ends_with("1\r\na\r\n1\r\nb\r\n0\r\n\r\n")) << rest;
    EXPECT_TRUE(held.closedByPeer());
    ASSERT_TRUE(p.floodStopped.wait(20s));
    EXPECT_TRUE(p.writeFailed.load());
    stopper.join();
    EXPECT_EQ(result, "");
}

TEST_F(Limits, ABodyBelowTheMinimumRateIsAnswered408) {
    buildEngine(engine, probe);
    options.workers = 2;
    options.bodyTimeout = 300ms;
    options.bodyMinRate = 200;
    const auto port = start();
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        size_t piece;  // bytes sent every 40 ms, each pause well under the pause limit
        int status;
    };
    // 25 B/s against a minimum of 200, and 2.5 KB/s, both for longer than
    // the pause limit.
    for (const Case& k : {Case{"trickle", 1, 408}, Case{"steady", 100, 200}}) {
        SCOPED_TRACE(k.name);
        Client c(port);
        const size_t length = 1200;
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
        bool cut = false;
        for (size_t sent = 0; sent < length && !cut; sent += k.piece) {
            std::this_thread::sleep_for(40ms);
            cut = !c.send(std::string(std::min(k.piece, length - sent), 'b')) || !c.quietFor(0ms);
        }
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 408) {
            EXPECT_TRUE(cut);  // answered while the body was still coming
            EXPECT_EQ(r->header("Connection"), "close");
            EXPECT_TRUE(c.closedByPeer());
        } else {
            EXPECT_EQ(r->body.size(), length);
        }
    }
}

TEST_F(Limits, AHalfClosedClientIsAnsweredAndAGoneOneIsNot) {
    buildEngine(engine, probe);
    options.workers = 2;
    const auto port = start();
    ASSERT_NE(port, 0);

    // A whole request, then the client shuts its side: served on every
    // kind of route, and then the connection closes.
    for (const char* request : {"GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"}) {
        SCOPED_TRACE(request);
        Client c(port);
        ASSERT_TRUE(c.send(request));
        c.halfClose();
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(probe.finished.load(), 1);

    // Shut before its body was complete: nothing is served.
    Client partial(port);
    ASSERT_TRUE(partial.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"));
    partial.halfClose();
    EXPECT_FALSE(partial.read());
    EXPECT_TRUE(partial.closedByPeer());
}

TEST_F(Limits, AStopServesOnThroughItsDrainDelayWhileSayingItIsStopping) {
    engine.handle("GET", "/ready", {[](Context& c) { c.answer(c.stopping() ? 503 : 200, "{}"); }}, "ready");
    options.ioThreads = 2;
    options.workers = 0;
    options.drainDelay = 600ms;
    const auto port = start();
    ASSERT_NE(port, 0);
    const std::string ready = "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";

    Client kept(port);
    ASSERT_TRUE(kept.send(ready));
    auto before = kept.read();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);

    std::atomic<bool> returned{false};
    std::jthread stopper([&] {
        server->stop();
        returned = true;
    });
    // During the delay: kept-alive and new connections are served, and
    // readiness says no.
    int status = 200;
    EXPECT_TRUE(harness::eventually([&] {
        std::optional<Client::Response> r;
        if (kept.send(ready)) r = kept.read();
        status = r ? r->status : 0;
        return status != 200;
    }));
    EXPECT_EQ(status, 503);
    for (int i = 0; i < 2; ++i) {
        Client fresh(port);
        ASSERT_TRUE(fresh.send(ready));
        auto f = fresh.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, 503);
        EXPECT_FALSE(returned.load());
    }
    // Then the graceful stop closes the idle connection and serve returns.
    EXPECT_TRUE(kept.closedByPeer());
    stopper.join();
    EXPECT_TRUE(returned.load());
}
