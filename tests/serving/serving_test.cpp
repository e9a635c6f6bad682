// The service's defences against slow and greedy clients and its graceful
// stop, driven against the real process with short settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/metrics.hpp"
#include "support/streaming.hpp"
#include "support/tcp_state.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using harness::jsonQuote;
using harness::Millis;
namespace hd = harness::detail;

harness::Headers makeUser(const harness::RunningApi& api, const std::string& name) {
    return harness::signUp(api, name).auth;
}

// A connection that sends what it is given and reads one answer later.
struct Conn {
    // Keeps the socket for the life of the object. The tests hold Conn objects in vectors for this
    // reason: the service sees a client that stays connected.
    hd::Fd fd;
    explicit Conn(int port) : fd(hd::connectLoopback(port, hd::Clock::now() + 5s)) {}
    // A failed connect shows up here as false, since a negative descriptor is never written to.
    bool send(std::string_view bytes) { return fd.fd >= 0 && hd::sendAll(fd.fd, bytes, hd::Clock::now() + 10s); }
    // Reads until one whole answer has been parsed. No value means a timeout, a close before any
    // byte, or a close in the middle of an answer. The buffer is local, so bytes after the first
    // answer are lost; send one request for each call.
    std::optional<harness::HttpResponse> answer(Millis timeout = Millis(15000)) {
        std::string buf;
        // Fixed once, before the loop, so an answer that trickles in cannot extend the wait.
        auto deadline = hd::Clock::now() + timeout;
        for (;;) {
            auto got = hd::readSome(fd.fd, buf, deadline);
            if (got == hd::ReadResult::Timeout) return std::nullopt;
            bool eof = got == hd::ReadResult::Eof;
            if (eof && buf.empty()) return std::nullopt;
            // Tried after every read, with the end of the stream passed along so the parser knows
            // that no more bytes will come.
            if (auto r = hd::parseAnswer(buf, false, eof)) return r;
            if (eof) return std::nullopt;
        }
    }
};

}  // namespace

TEST(Serving, TimeLimitsComeFromTheEnvironmentOrDotEnv) {
    REQUIRE_TEST_DATABASE();
    auto dir = hd::makeTempDir("serving-env");
    harness::writeFile(dir / ".env", "HTTP_IDLE_TIMEOUT=1\nHTTP_HEADER_TIMEOUT=1\n");
    harness::StartOptions so;
    so.env = {{"HTTP_BODY_TIMEOUT", "1"}};
    so.process.workDir = dir;
    so.migrate = false;
    auto api = harness::startApi("serving_env", so);

    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    // A body that has brought 3 bytes when the body limit has passed is also
    // below the minimum rate (HTTP_BODY_MIN_RATE, 500 bytes/s): answered 408.
    const std::string timedOut = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (const Case& k :
         {Case{"idle", "", ""}, Case{"half a header", "GET /ping HTTP/1.1\r\nHost: x\r\n", ""},
          Case{"paused body", "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a", timedOut}}) {
        SCOPED_TRACE(k.name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(harness::rawExchange(api.port, k.sent, Millis(60000)), k.answer);
        // Closed by the service after its 1 s, not at the client's 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
    EXPECT_EQ(harness::http(api.port, "GET", "/ping").status, 200);

    // A value that is not a number is noted and the default kept.
    harness::StartOptions bad;
    bad.env = {{"HTTP_IDLE_TIMEOUT", "soon"}};
    bad.migrate = false;
    auto other = harness::startApi("serving_env_bad", bad);
    EXPECT_EQ(harness::http(other.port, "GET", "/ping").status, 200);
    EXPECT_NE(other.process->stderrText().find("Error occured. HTTP_IDLE_TIMEOUT"), std::string::npos)
        << other.process->stderrText();
}

TEST(Serving, ACapHeldWithIdleConnectionsLeavesRoomForOthers) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions so;
    so.env = {{"HTTP_MAX_CONNECTIONS", "20"}};
    auto api = harness::startApi("serving_cap", so);
    auto auth = makeUser(api, "cap");

    // One client holds every connection, each idle after an answer, and
    // keeps opening more.
    std::vector<std::unique_ptr<Conn>> held;
    // What send and answer return is ignored on purpose: over the cap, a new connection may be
    // turned away. Keeping the objects in held matters more, because destroying one would close
    // its socket and free a place.
    auto hold = [&](int n) {
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<Conn>(api.port));
            held.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
            held.back()->answer(Millis(2000));
        }
    };
    hold(20);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        hold(5);
        // By the last round the greedy client has opened 35 connections against a cap of 20, and a
        // newcomer must still be answered within two seconds.
        EXPECT_EQ(harness::http(api.port, "GET", "/ping", "", {}, Millis(2000)).status, 200);
        EXPECT_EQ(harness::http(api.port, "GET", "/v1/wallet", "", auth, Millis(2000)).status, 200);
    }
}

TEST(Serving, BodiesInProgressStayWithinTheBudget) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions so;
    so.env = {{"HTTP_BODY_BUDGET_MB", "16"}};
    so.migrate = false;
    auto api = harness::startApi("serving_budget", so);
    const long before = harness::rssKiB(api.process->pid());

    // Twelve bodies of 8 MiB, each but its last byte sent: 96 MiB if the
    // service took them all.
    constexpr size_t kBody = 8u << 20;
    const std::string chunk(kBody - 1, 'x');
    std::vector<std::unique_ptr<Conn>> greedy;
    std::vector<std::jthread> senders;
    for (int i = 0; i < 12; ++i) greedy.push_back(std::make_unique<Conn>(api.port));
    for (auto& c : greedy)
        senders.emplace_back([&c, &chunk] {
            c->send("POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
            c->send(chunk);  // refused ones are cut off part way
        });
    senders.clear();
    // The refused ones have their answers; the rest are held.
    ASSERT_TRUE(harness::eventually([&] {
        return std::count_if(greedy.begin(), greedy.end(),
                             [](const auto& c) { return harness::tcp::unread(c->fd.fd) > 0; }) >= 10;
    }));
    const long during = harness::rssKiB(api.process->pid());
#if defined(__SANITIZE_THREAD__)
    constexpr long kShadow = 5;  // the thread sanitizer's shadow of every byte the service touches
#else
    constexpr long kShadow = 1;
#endif
    EXPECT_LT(during - before, kShadow * 40 * 1024) << "before " << before << " KiB, during " << during << " KiB";
    EXPECT_EQ(harness::http(api.port, "GET", "/ping", "", {}, Millis(2000)).status, 200);
    int refused = 0;
    for (auto& c : greedy) {
        auto r = c->answer(Millis(300));
        if (r && r->status == 503) ++refused;
    }
    EXPECT_GE(refused, 10);  // 16 MiB hold two of them at most
}

TEST(Serving, StopSignalsLetRequestsInFlightFinish) {
    REQUIRE_TEST_DATABASE();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const int metricsPort = harness::freePort();
        auto api = harness::startApi(sig == SIGTERM ? "serving_term" : "serving_int",
                                     {.env = {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}});
        // Registrations hash a password: each takes a while, so many are
        // still running when the signal comes.
        constexpr int kClients = 32;
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < kClients; ++i) {
            const std::string name = "drain" + std::to_string(i);
            const std::string body = "{\"username\":" + jsonQuote(name) +
                                     ",\"email\":" + jsonQuote(name + "@example.org") + ",\"password\":\"pw\"}";
            conns.push_back(std::make_unique<Conn>(api.port));
            ASSERT_TRUE(
                conns.back()->send("POST /v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
        }
        Conn idle(api.port);
        idle.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(idle.answer());
        // Every registration has reached its hash, queued, running or done.
        ASSERT_TRUE(harness::eventually([&] {
            return harness::metric(metricsPort, "api_bcrypt_pending") +
                       harness::metric(metricsPort, "api_bcrypt_runs_total") >=
                   kClients;
        }));
        api.process->sendSignal(sig);

        EXPECT_FALSE(idle.answer(Millis(5000)));  // closed at once
        int ok = 0;
        for (auto& c : conns) {
            auto r = c->answer();
            if (r && r->status == 200) ++ok;
        }
        EXPECT_EQ(ok, kClients);
        EXPECT_EQ(api.process->waitForExit(Millis(15000)), 0);
        auto rows = harness::querySql(api.databaseURL, "SELECT count(*) FROM users WHERE username LIKE 'drain%'");
        EXPECT_EQ(rows.at(0, 0), std::to_string(kClients));
        EXPECT_EQ(api.process->stderrText().find("Running on"), std::string::npos);
    }
}

TEST(Serving, RefusedValuesAreCutInTheLog) {
    REQUIRE_TEST_DATABASE();
    auto api = harness::startApi("serving_log");
    auto auth = makeUser(api, "log");
    // 40 KiB in one parameter. Logged whole, it would make a line far over the 2200 characters
    // allowed below.
    const std::string embed(40 * 1024, 'E');
    api.request("GET", "/v1/transaction?embed=" + embed, "", auth);
    const std::string err = api.process->stderrText();
    ASSERT_NE(err.find("Error occured. "), std::string::npos) << err.substr(0, 500);
    size_t longest = 0;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // A last line without a newline ends at the end of the text; at then passes the size and
        // the loop stops.
        if (end == std::string::npos) end = err.size();
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    EXPECT_LT(longest, 2200u);
    EXPECT_NE(err.find("(cut, "), std::string::npos);
}
