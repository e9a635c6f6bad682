// The real executable from the outside: settings, console output, the
// health route, the routing answers every client sees, and bad HTTP.
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/api/api.hpp"
#include "pkg/middleware/cors.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/settings/settings.hpp"
#include "support/harness.hpp"
#include "support/unreachable.hpp"

namespace {

const std::string kNotFound = R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})";

// A URL to a port nobody listens on: the database is "down".
std::string downURL() {
    return "postgres://postgres@127.0.0.1:" + std::to_string(harness::freePort()) +
           "/nothing?sslmode=disable&connect_timeout=1";
}

// Runs the executable and keeps `port` equal to the PORT it was given. The constructor does not
// wait for the process: a test calls listening() before it sends requests or reads the start-up
// lines, or waitForExit() when the start should fail.
struct Service {
    int port = harness::freePort();
    std::unique_ptr<harness::ApiProcess> process;
    explicit Service(harness::Env env = {}, harness::ApiOptions o = {}) {
        // Tests for presence, not for content: a caller's empty DATABASE_URL stays empty, and the
        // bad URL test relies on that.
        if (!env.count("DATABASE_URL")) env["DATABASE_URL"] = downURL();
        // A PORT from the caller wins over the free one picked above. Text that is no number gives
        // port 0 through atoi, which does for a test that only waits for the exit.
        if (!env.count("PORT")) env["PORT"] = std::to_string(port);
        else port = std::atoi(env["PORT"].c_str());
        process = std::make_unique<harness::ApiProcess>(env, o);
    }
    bool listening() { return process->waitForPort(port); }
    harness::HttpResponse get(std::string_view path, const harness::Headers& h = {}) {
        return harness::http(port, "GET", path, "", h);
    }
};

// A newline at the end adds no empty last line, so back() is the last line printed. Empty text
// gives an empty vector, so callers check the size before they index.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Each value is compared whole, so another order or spacing inside a list fails too.
void expectCors(const harness::HttpResponse& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
}

}  // namespace

TEST(Startup, PingAndRoutingAnswersWithTheDatabaseDown) {
    Service s(harness::Env{{"API_MODE", "release"}});
    ASSERT_TRUE(s.listening());
    // The whole output in release mode: no warning, no route listing, no listening line. It is
    // printed here with no database behind the URL, so it is no proof of a live connection.
    EXPECT_EQ(s.process->stdoutText(), "Successfully connected!\n");

    auto ping = s.get("/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"message":"pong"})");
    EXPECT_EQ(ping.header("Content-Type"), "application/json; charset=utf-8");
    expectCors(ping);

    // In turn: an unknown path, a known path with a method it lacks (404, not 405), one segment
    // too many, HEAD on a GET route, a method without a route, and a path that differs only in
    // case.
    for (auto [method, path] : {std::pair{"GET", "/v1/nothing"},
                                {"DELETE", "/v1/wallet"},
                                {"GET", "/v1/wallet/wallet-header/x"},
                                {"HEAD", "/ping"},
                                {"PATCH", "/v1/wallet/1"},
                                {"GET", "/V1/api"}}) {
        auto r = harness::http(s.port, method, path);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        // An answer to HEAD carries no body, so only its status and headers can be checked.
        if (std::string_view(method) != "HEAD") {
            EXPECT_EQ(r.body, kNotFound) << method << " " << path;
        }
        expectCors(r);
    }

    // OPTIONS gets 204 even for a path that does not exist, so the answer does not depend on a
    // matching route.
    for (const char* path : {"/v1/wallet", "/no/such/path", "/ping"}) {
        auto r = harness::http(s.port, "OPTIONS", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.body, "");
        expectCors(r);
    }

    // A trailing slash redirects to the path without it and keeps the query. GET gets 301 but POST
    // gets 307, which obliges the client to repeat the method and body. The redirect carries no
    // CORS headers, unlike the 404 answers above.
    auto r301 = s.get("/v1/wallet/?page=2");
    EXPECT_EQ(r301.status, 301);
    EXPECT_EQ(r301.header("Location"), "/v1/wallet?page=2");
    EXPECT_FALSE(r301.hasHeader("Access-Control-Allow-Origin"));
    auto r307 = harness::http(s.port, "POST", "/v1/wallet/", "{}");
    EXPECT_EQ(r307.status, 307);
    EXPECT_EQ(r307.header("Location"), "/v1/wallet");
    // The prefix is tidied before it is put in front: "/api//./v2/" loses the double slash, the
    // dot and the last slash, and "/api/v2" + "/ping" is left.
    auto prefixed = s.get("/ping/", {{"X-Forwarded-Prefix", "/api//./v2/"}});
    EXPECT_EQ(prefixed.status, 301);
    EXPECT_EQ(prefixed.header("Location"), "/api/v2/ping");

    // A guarded route without a token never reaches its operation.
    auto guarded = s.get("/v1/wallet");
    // The database is down throughout this test, so the 401 also shows that this refusal does not
    // need it.
    EXPECT_EQ(guarded.status, 401) << guarded.body;
}

TEST(Startup, DevelopmentModeLines) {
    // No API_MODE is set, which is what selects development mode.
    Service s;
    ASSERT_TRUE(s.listening());
    auto out = lines(s.process->stdoutText());
    // The 25 routes of the service proper, then the operational ones, then
    // the listening line.
    ASSERT_GE(out.size(), 1u + 1u + 25u + 1u + 1u) << s.process->stdoutText();
    EXPECT_NE(out[0].find("WARNING"), std::string::npos);
    EXPECT_EQ(out[1], "Successfully connected!");
    EXPECT_NE(out[2].find("/v1/api "), std::string::npos);
    EXPECT_NE(out[26].find("/ping"), std::string::npos);
    // Operational routes follow the table, in the same form.
    EXPECT_NE(out[27].find("GET    /ready "), std::string::npos) << out[27];
    // Compares what stands before the method, so both kinds of route must carry the same leading
    // tag.
    EXPECT_EQ(out[27].substr(0, out[27].find("GET")), out[26].substr(0, out[26].find("GET")));
    EXPECT_NE(out.back().find("Listening"), std::string::npos);
    EXPECT_NE(out.back().find(":" + std::to_string(s.port)), std::string::npos);
}

// The listing is the route table, whole and in its order: built in-process
// here as the service builds it, and compared line by line with what the
// real executable lists between its connection line and its listening line.
TEST(Startup, RouteListingIsTheRouteTableInItsOrder) {
    // Only the table is built here and no request is served, so a database that cannot be reached
    // is enough.
    platform::pg::Pool pool(harness::unreachableDatabase());
    const settings::Settings settings;
    const api::Services services(pool, settings, platform::clock::systemClock(), {});
    platform::http::Engine engine;
    // Stage counts are compared below, so the middleware here has to match what the service
    // installs.
    engine.use(middleware::CORSMiddleware());
    api::Routes(engine, services, pool, settings, harness::anyCaller());
    const auto& table = engine.routes();

    Service s;
    ASSERT_TRUE(s.listening());
    const auto out = lines(s.process->stdoutText());
    // Two lines come before the table and one after it. This has to be an ASSERT, since the loop
    // indexes `out` by the table's size.
    ASSERT_EQ(out.size(), 2 + table.size() + 1) << s.process->stdoutText();
    EXPECT_EQ(out[1], "Successfully connected!");
    for (size_t i = 0; i < table.size(); ++i) {
        std::istringstream line(out[2 + i]);
        std::string tag, method, path, arrow, name, stages, handlers;
        // Splitting at white space ignores the column padding. `stages` ends up as "(2" from a
        // text such as "(2 handlers)", so the expected text has an opening bracket and no closing
        // one; tag, arrow and handlers are read only to step over them.
        line >> tag >> method >> path >> arrow >> name >> stages >> handlers;
        EXPECT_EQ(method + " " + path + " " + name + " " + stages,
                  table[i].method + " " + table[i].path + " " + table[i].name + " (" + std::to_string(table[i].stages))
            << "line " << 2 + i << ": " << out[2 + i];
    }
    EXPECT_NE(out.back().find("Listening"), std::string::npos) << out.back();
}

TEST(Startup, BadDatabaseURLStopsWithALoggedLine) {
    // In turn: nothing, a foreign scheme, no database name (twice), an unknown parameter, and two
    // parameters with bad values. Each is wrong in its text alone, so no server is needed to
    // refuse it.
    for (const char* url :
         {"", "mysql://u@h/db", "postgres://u@localhost", "postgres://u@localhost/", "postgres://u@localhost/db?foo=1",
          "postgres://u@localhost/db?sslmode=bogus", "postgres://u@localhost/db?connect_timeout=abc"}) {
        Service s(harness::Env{{"DATABASE_URL", url}, {"API_MODE", "release"}});
        auto status = s.process->waitForExit();
        ASSERT_TRUE(status) << url;
        EXPECT_NE(*status, 0) << url;
        auto err = s.process->stderrText();
        EXPECT_NE(err.find(" Error occured. "), std::string::npos) << url << ": " << err;
        // Empty output means the start ended before the "Successfully connected!" line.
        EXPECT_EQ(s.process->stdoutText(), "") << url;
    }
}

TEST(Startup, InvalidLimitsStopTheStartWithALineNamingThem) {
    // These settings stop the start, whereas a bad HTTP_IDLE_TIMEOUT is only logged and its
    // default kept. Numbers take no unit ("2s", "15m"), and one bad entry in TRUSTED_PROXIES
    // refuses the whole list.
    for (auto [key, value] : {std::pair{"HTTP_BODY_MIN_RATE", "-1"},
                              {"HTTP_BODY_MIN_RATE", "1.5"},
                              {"HTTP_DRAIN_DELAY", "2s"},
                              {"HTTP_STREAMS_PER_USER", "0"},
                              {"HTTP_STREAMS_PER_USER", "two"},
                              {"HTTP_STREAMS_MAX", "-1"},
                              {"LOGIN_MAX_FAILURES", "0"},
                              {"LOGIN_WINDOW", "15m"},
                              {"LOGIN_FAILURES_PER_ADDRESS", "many"},
                              {"REGISTER_RATE_PER_ADDRESS", "0"},
                              {"TRUSTED_PROXIES", "10.0.0.1, haproxy"}}) {
        Service s(harness::Env{{key, value}, {"API_MODE", "release"}});
        auto status = s.process->waitForExit();
        ASSERT_TRUE(status) << key << "=" << value;
        EXPECT_NE(*status, 0) << key << "=" << value;
        EXPECT_NE(s.process->stderrText().find(key), std::string::npos) << s.process->stderrText();
    }
}

TEST(Startup, SecondInstanceOnTheSamePort) {
    Service first(harness::Env{{"API_MODE", "release"}});
    ASSERT_TRUE(first.listening());
    Service second(harness::Env{{"PORT", std::to_string(first.port)}, {"API_MODE", "release"}});
    auto status = second.process->waitForExit();
    ASSERT_TRUE(status);
    // A port already in use ends the process with status 0, unlike a bad setting; the sign of it
    // is the "Running on" line, the last on stderr.
    EXPECT_EQ(*status, 0);
    auto err = lines(second.process->stderrText());
    ASSERT_FALSE(err.empty());
    const std::string suffix = ":" + std::to_string(first.port);
    EXPECT_EQ(err.back().rfind("Running on ", 0), 0u) << err.back();
    EXPECT_EQ(err.back().substr(err.back().size() - suffix.size()), suffix);
    // The first one is unaffected.
    EXPECT_EQ(first.get("/ping").status, 200);
}

// Port text that is no number ends like a port already in use, with status 0 and the "Running on"
// line, and not like the invalid settings above.
TEST(Startup, InvalidPortText) {
    Service s(harness::Env{{"PORT", "notaport"}, {"API_MODE", "release"}});
    auto status = s.process->waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_NE(s.process->stderrText().find("Running on "), std::string::npos);
}

TEST(Startup, DotEnvAddsButNeverReplaces) {
    auto dir = harness::detail::makeTempDir("envtest");
    // Two different ports, so the one that opens tells which source won.
    const int fromFile = harness::freePort();
    const int fromEnv = harness::freePort();
    harness::writeFile(dir / ".env", "PORT=" + std::to_string(fromFile) + "\nDATABASE_URL=" + downURL() + "\n");
    harness::ApiOptions o;
    o.workDir = dir;
    {
        // Started directly and not through Service, which would fill in PORT and DATABASE_URL
        // itself and hide what the file gives.
        harness::ApiProcess p({{"PORT", std::to_string(fromEnv)}, {"API_MODE", "release"}}, o);
        EXPECT_TRUE(p.waitForPort(fromEnv)) << p.stderrText();
    }
    {
        harness::ApiProcess p({{"API_MODE", "release"}}, o);
        EXPECT_TRUE(p.waitForPort(fromFile)) << p.stderrText();
    }
    // The release mode cannot come from the file.
    harness::writeFile(dir / ".env",
                       "API_MODE=release\nPORT=" + std::to_string(fromFile) + "\nDATABASE_URL=" + downURL() + "\n");
    harness::ApiProcess dev({}, o);
    ASSERT_TRUE(dev.waitForPort(fromFile));
    // The port from the same file has just opened, so the file was read; the warning shows that
    // its API_MODE was still not applied.
    EXPECT_NE(dev.stdoutText().find("WARNING"), std::string::npos);
}

TEST(Startup, MalformedHttp) {
    Service s(harness::Env{{"API_MODE", "release"}});
    ASSERT_TRUE(s.listening());
    // In turn: a length together with chunked, a coding besides chunked, two lengths that
    // disagree, and no valid request line.
    const char* refused[] = {
        "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "GARBAGE\r\n\r\n",
    };
    for (const char* raw : refused) {
        auto text = harness::rawExchange(s.port, raw);
        EXPECT_EQ(text.rfind("HTTP/1.1 400", 0), 0u) << raw << "\n--\n" << text;
    }
    std::string hugeHeader = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    auto text = harness::rawExchange(s.port, hugeHeader);
    // The service may close while the client is still sending the 1 MiB header, and the answer can
    // then be lost, so an empty text passes as well as a 4xx.
    EXPECT_TRUE(text.empty() || text.rfind("HTTP/1.1 4", 0) == 0) << text.substr(0, 200);
    // Keep-alive: two answers on one connection; and HTTP/1.0.
    auto two = harness::rawExchange(
        s.port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // If the first "pong" is missing, npos + 1 wraps to 0 and the second search finds nothing
    // either, so one check covers both answers.
    size_t first = two.find("pong"), second = two.find("pong", first + 1);
    EXPECT_NE(second, std::string::npos) << two;
    // HTTP/1.0 requires no Host header and closes after the answer by default, so neither header
    // is sent.
    auto old = harness::rawExchange(s.port, "GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.rfind("HTTP/1.0 200", 0), 0u) << old;
    // Still serving after all that.
    EXPECT_EQ(s.get("/ping").status, 200);
}
