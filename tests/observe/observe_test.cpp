// What operators see: the access log (ACCESS_LOG=on) with its request ids,
// and the metrics listener (METRICS_ADDR), through the real executable; the
// line format and the request-id rule as units.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "pkg/platform/metrics/metrics.hpp"
#include "support/harness.hpp"
#include "support/listener.hpp"

namespace {

std::string downURL() {
    // Nothing is started on the port, so the executable runs without a database, and
    // connect_timeout=1 limits how long a connection attempt can take.
    return "postgres://postgres@127.0.0.1:" + std::to_string(harness::freePort()) +
           "/nothing?sslmode=disable&connect_timeout=1";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool generatedId(std::string_view id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct Service {
    int port = harness::freePort();
    std::unique_ptr<harness::ApiProcess> process;
    explicit Service(harness::Env env) {
        // emplace leaves a value given by the test in place, so DATABASE_URL and API_MODE are
        // defaults. PORT is assigned and overrides the test's value, since it has to match the
        // member the tests connect to.
        env.emplace("DATABASE_URL", downURL());
        env["PORT"] = std::to_string(port);
        env.emplace("API_MODE", "release");
        process = std::make_unique<harness::ApiProcess>(env);
        // gtest's fatal assertions cannot be used in a constructor, so a failed start is thrown,
        // with stderr in the message.
        if (!process->waitForPort(port)) throw std::runtime_error("not listening: " + process->stderrText());
    }
};

TEST(RequestId, SaneIdsAreKept) {
    for (const char* ok : {"a", "abc-123", "0f8fad5b-d9cb-469f-a165-70867728950e", "trace:1/2+3=4@x_y.z~"})
        EXPECT_TRUE(platform::metrics::SaneRequestId(ok)) << ok;
    // An id is the last of the space-separated fields of an access line, so one with a space would
    // break the splitting into eight fields done further down. The other entries cover the empty
    // id, quotes, semicolons, control characters and bytes outside ASCII.
    for (const char* bad : {"", "with space", "quote\"d", "semi;colon", "tab\t", "caf\xc3\xa9"})
        EXPECT_FALSE(platform::metrics::SaneRequestId(bad)) << bad;
    // The limit of 128 characters is inclusive.
    EXPECT_TRUE(platform::metrics::SaneRequestId(std::string(128, 'x')));
    EXPECT_FALSE(platform::metrics::SaneRequestId(std::string(129, 'x')));
}

TEST(AccessLine, Fields) {
    platform::http::Request req;
    req.method = "GET";
    req.target = "/v1/wallet/a%20b?token=secret";
    req.remoteAddress = "10.1.2.3:5555";
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    // The query with its token is cut off, and the path stays percent-encoded. The port is removed
    // from the address, and 1500 microseconds print as 1.500ms.
    EXPECT_EQ(platform::metrics::AccessLine(at, req, 404, 52, std::chrono::microseconds(1500), "rid"),
              "2023-11-14T22:13:20.123Z 10.1.2.3 GET /v1/wallet/a%20b 404 52 1.500ms rid");
    // Only the port after the closing bracket goes, so the colons inside an IPv6 address stay. A
    // status of 0 prints as a dash, while 0 bytes print as 0.
    req.remoteAddress = "[::1]:80";
    req.target = "/ping";
    EXPECT_EQ(platform::metrics::AccessLine(at, req, 0, 0, std::chrono::nanoseconds(0), "r"),
              "2023-11-14T22:13:20.123Z [::1] GET /ping - 0 0.000ms r");
}

TEST(AccessLog, OneLinePerRequestWithTheEchoedId) {
    Service s(harness::Env{{"ACCESS_LOG", "on"}});
    auto given = harness::http(s.port, "GET", "/ping?secret=1", "", {{"X-Request-Id", "abc-123"}});
    auto insane = harness::http(s.port, "GET", "/v1/wallet/w1", "", {{"X-Request-Id", "no spaces please"}});
    auto none = harness::http(s.port, "POST", "/v1/nothing", "{}");
    EXPECT_EQ(given.header("X-Request-Id"), "abc-123");
    EXPECT_TRUE(generatedId(insane.header("X-Request-Id"))) << insane.header("X-Request-Id");
    EXPECT_TRUE(generatedId(none.header("X-Request-Id"))) << none.header("X-Request-Id");
    EXPECT_NE(insane.header("X-Request-Id"), none.header("X-Request-Id"));

    auto out = lines(s.process->stdoutText());
    ASSERT_EQ(out.size(), 4u) << s.process->stdoutText();
    EXPECT_EQ(out[0], "Successfully connected!");
    // Bytes count the body alone, and the last column takes generated ids from the response, so
    // log and reply must name the same one. The paths have no query: /ping?secret=1 has to appear
    // as /ping.
    struct Want {
        std::string method, path, status, bytes, id;
    } want[] = {
        {"GET", "/ping", "200", std::to_string(given.body.size()), "abc-123"},
        {"GET", "/v1/wallet/w1", "401", std::to_string(insane.body.size()), std::string(insane.header("X-Request-Id"))},
        {"POST", "/v1/nothing", "404", std::to_string(none.body.size()), std::string(none.header("X-Request-Id"))},
    };
    for (size_t i = 0; i < 3; ++i) {
        std::istringstream in(out[i + 1]);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // This check has to be fatal, because the lines below index up to f[7].
        ASSERT_EQ(f.size(), 8u) << out[i + 1];
        EXPECT_EQ(f[0].size(), 24u) << f[0];  // 2026-01-02T03:04:05.678Z
        EXPECT_EQ(f[0].back(), 'Z');
        EXPECT_EQ(f[1], "127.0.0.1");
        EXPECT_EQ(f[2], want[i].method);
        EXPECT_EQ(f[3], want[i].path);
        EXPECT_EQ(f[4], want[i].status);
        EXPECT_EQ(f[5], want[i].bytes);
        EXPECT_EQ(f[6].substr(f[6].size() - 2), "ms") << f[6];
        EXPECT_EQ(f[7], want[i].id);
    }
}

TEST(AccessLog, OffByDefault) {
    Service s(harness::Env{});
    auto r = harness::http(s.port, "GET", "/ping", "", {{"X-Request-Id", "abc"}});
    // Without the log, even a usable id from the client is not echoed.
    EXPECT_FALSE(r.hasHeader("X-Request-Id"));
    EXPECT_EQ(s.process->stdoutText(), "Successfully connected!\n");
}

// The count of one series in a scrape; -1 when absent.
double series(const std::string& scrape, const std::string& name) {
    // The added space makes the name match in full: api_db_connections does not match a line that
    // goes on with {state="idle"}.
    for (const std::string& l : lines(scrape))
        if (l.rfind(name + " ", 0) == 0) return std::stod(l.substr(name.size() + 1));
    // Below zero, so that a test expecting 0 fails when the series is not exported at all.
    return -1;
}

TEST(Metrics, RequestsByRoutePatternOnTheirOwnListener) {
    const int metricsPort = harness::freePort();
    Service s(harness::Env{{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    for (const char* id : {"a", "b", "c"}) harness::http(s.port, "GET", std::string("/v1/wallet/") + id);
    harness::http(s.port, "GET", "/ping");
    harness::http(s.port, "GET", "/no/such");
    auto scrape = harness::http(metricsPort, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.header("Content-Type").substr(0, 10), "text/plain");
    const std::string& m = scrape.body;
    // Requests for a, b and c share one series because the label holds the route pattern, not the
    // path. Unmatched paths go under the route none, so made-up paths do not each add a series.
    EXPECT_EQ(series(m, R"(api_http_requests_total{method="GET",route="/v1/wallet/:id",status="401"})"), 3) << m;
    EXPECT_EQ(series(m, R"(api_http_requests_total{method="GET",route="/ping",status="200"})"), 1);
    EXPECT_EQ(series(m, R"(api_http_requests_total{method="GET",route="none",status="404"})"), 1);
    EXPECT_EQ(series(m, R"(api_http_request_duration_seconds_count{method="GET",route="/v1/wallet/:id"})"), 3);
    // No database can be reached, so no connection is held, yet both states have to be exported.
    EXPECT_EQ(series(m, R"(api_db_connections{state="in_use"})"), 0);
    EXPECT_EQ(series(m, R"(api_db_connections{state="idle"})"), 0);
    EXPECT_EQ(series(m, "api_db_connection_waiters"), 0);
    EXPECT_EQ(series(m, "api_http_request_body_bytes_in_flight"), 0);
    EXPECT_EQ(m.find("/v1/wallet/a"), std::string::npos);
    // Only /metrics there, and the service's routes are not.
    EXPECT_EQ(harness::http(metricsPort, "GET", "/ping").status, 404);
    EXPECT_EQ(harness::http(s.port, "GET", "/metrics").status, 404);
}

TEST(Metrics, PortTakenIsLoggedOnceAndTheServiceServesOn) {
    // Declared outside the inner block, so it holds the port until the service is gone.
    harness::SilentListener silent(4);
    const std::string taken = "127.0.0.1:" + silent.port();
    {
        Service s(harness::Env{{"METRICS_ADDR", taken}});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(harness::http(s.port, "GET", "/ping").status, 200);
        auto err = lines(s.process->stderrText());
        // One line after three requests means that neither they nor the unreachable database add
        // to stderr.
        ASSERT_EQ(err.size(), 1u) << s.process->stderrText();
        EXPECT_NE(err[0].find("metrics: cannot listen on " + taken), std::string::npos) << err[0];
    }
}

TEST(ObserveSettings, InvalidValuesStopTheStart) {
    // In turn: a word that is not accepted, a bare port, a host name in place of a numeric
    // address, and a port above 65535.
    for (auto [key, value] : {std::pair{"ACCESS_LOG", "yes"},
                              {"METRICS_ADDR", "9464"},
                              {"METRICS_ADDR", "localhost:9464"},
                              {"METRICS_ADDR", "127.0.0.1:99999"}}) {
        // Service would throw here, since its constructor waits for the port to open.
        harness::ApiProcess p(
            {{"DATABASE_URL", downURL()}, {"PORT", std::to_string(harness::freePort())}, {key, value}});
        auto status = p.waitForExit();
        ASSERT_TRUE(status) << key << "=" << value;
        EXPECT_NE(*status, 0) << key << "=" << value;
        EXPECT_NE(p.stderrText().find(" Error occured. " + std::string(key)), std::string::npos) << p.stderrText();
    }
}

}  // namespace

// The catch-up counter counts what catch-ups insert: three monthly
// occurrences on creation, none on the list right after; the hashing
// gauge is back to zero once the sign-up has been answered.
TEST(Metrics, CatchUpOccurrencesAndPendingHashes) {
    REQUIRE_TEST_DATABASE();
    const int metricsPort = harness::freePort();
    // The fixed clock makes the count exact: monthly from 10 January 2024, the occurrences up to
    // 20 March are 10 January, 10 February and 10 March. With the real clock the number would
    // grow.
    auto api = harness::startApi("metrics", {.env = {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}},
                                             .process = {.fakeTime = "@2024-03-20 12:00:00"}});
    auto alice = harness::signUp(api, "alice");
    auto wallet = api.request("POST", "/v1/wallet", R"({"name":"w"})", alice.auth);
    ASSERT_EQ(wallet.status, 200) << wallet.body;
    auto types = harness::querySql(api.databaseURL, "SELECT id FROM \"subscriptionTypes\" WHERE type = 'monthly'");
    ASSERT_EQ(types.size(), 1u);
    const std::string body = std::string(R"({"walletId":")") + wallet.json()["id"].GetString() +
                             R"(","subscriptionTypeId":")" + types.at(0, 0) +
                             R"(","amount":5,"startDate":"2024-01-10T08:00:00Z"})";
    auto created = api.request("POST", "/v1/subscription", body, alice.auth);
    ASSERT_EQ(created.status, 200) << created.body;
    // Listing runs the catch-up again. A counter that counted occurrences found instead of
    // inserted would pass 3 here.
    ASSERT_EQ(api.request("GET", "/v1/subscription", "", alice.auth).status, 200);
    auto scrape = harness::http(metricsPort, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200);
    EXPECT_EQ(series(scrape.body, "api_catchup_occurrences_total"), 3) << scrape.body;
    // The sign-up's hash and check are done, and the bodies of the requests
    // answered are no longer held.
    EXPECT_EQ(series(scrape.body, "api_bcrypt_pending"), 0) << scrape.body;
    EXPECT_EQ(series(scrape.body, "api_http_request_body_bytes_in_flight"), 0) << scrape.body;
}
