// The harness itself, mostly against a small Python stand-in so that it can be
// trusted before (and independently of) the service it drives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "support/harness.hpp"

namespace {

using harness::ApiOptions;
using harness::ApiProcess;
using harness::Millis;

// The mode comes first after the script path and the extra arguments follow it, so standIn("exit",
// {"3"}) runs python3 with stand_in.py exit 3.
ApiOptions standIn(std::string mode = "serve", std::vector<std::string> more = {}) {
    ApiOptions o;
    o.binary = "/usr/bin/python3";
    o.args = {std::string(API_SOURCE_DIR) + "/tests/harness_selftest/stand_in.py", std::move(mode)};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return o;
}

// One serving stand-in for the HTTP client tests.
struct Served {
    // Must stay declared before proc: members are initialised in declaration order, and proc's
    // initialiser reads port.
    int port = harness::freePort();
    ApiProcess proc{{{"PORT", std::to_string(port)}}, standIn()};
    // A non-fatal check, because gtest's ASSERT macros return from the function and so cannot be
    // used in a constructor. A test goes on after a failed start, with the child's stderr in the
    // failure message.
    Served() { EXPECT_TRUE(proc.waitForPort(port)) << proc.stderrText(); }
};

// Sets a variable for the test's own process and restores it afterwards.
struct ScopedEnv {
    std::string name;
    // Empty optional means the variable was not set at all, which is different from set to an
    // empty string.
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        // The old value is copied before setenv runs, since the pointer from getenv may no longer
        // be valid once the environment changes.
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value, 1);
    }
    // Puts back the old text, even an empty one, and removes the variable only if it did not exist
    // before.
    ~ScopedEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

}  // namespace

TEST(HarnessProcess, EnvironmentWorkDirAndCaptures) {
    // What a developer's shell holds must not reach the child; what the test
    // gives must, including a variable set empty.
    ScopedEnv db("DATABASE_URL", "postgres://leak@nowhere/x"), secret("ACCESS_SECRET", "leak"),
        code("SECRET_CODE", "leak"), mode("API_MODE", "release"), other("HARNESS_INHERITED", "yes");
    int port = harness::freePort();
    ApiProcess p({{"PORT", std::to_string(port)}, {"SECRET_CODE", ""}}, standIn());
    ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();

    auto env = harness::http(port, "GET", "/env").json();
    // These three are set in the parent and not passed in the constructor's list, so finding one
    // here would mean it was inherited.
    EXPECT_FALSE(env.HasMember("DATABASE_URL"));
    EXPECT_FALSE(env.HasMember("ACCESS_SECRET"));
    EXPECT_FALSE(env.HasMember("API_MODE"));
    ASSERT_TRUE(env.HasMember("SECRET_CODE"));
    // Set to "leak" in the parent and to "" in the constructor's list: the given value wins and
    // arrives as empty, not as missing.
    EXPECT_STREQ(env["SECRET_CODE"].GetString(), "");
    EXPECT_EQ(env["PORT"].GetString(), std::to_string(port));
    // Shows that the child does not start from a bare environment: a variable the harness has no
    // rule for still passes through.
    EXPECT_STREQ(env["HARNESS_INHERITED"].GetString(), "yes");

    auto cwd = harness::http(port, "GET", "/cwd").json();
    // canonical() resolves symbolic links, so a temporary directory reached through a link still
    // equals the resolved path a process sees as its current directory.
    EXPECT_EQ(std::filesystem::path(cwd["cwd"].GetString()), std::filesystem::canonical(p.workDir()));
    // With no workDir in the options the child starts in an empty directory, so no stray .env can
    // influence it.
    EXPECT_TRUE(cwd["entries"].Empty()) << harness::jsonText(cwd);

    EXPECT_EQ(p.stdoutText(), "stand-in serve\n");
    EXPECT_EQ(p.stderrText(), "stand-in log line\n");
}

TEST(HarnessProcess, GivenWorkDirIsUsed) {
    auto dir = harness::detail::makeTempDir("harness-selftest");
    harness::writeFile(dir / ".env", "X=1\n");
    int port = harness::freePort();
    ApiOptions o = standIn();
    o.workDir = dir.string();
    {
        // The inner block ends the process object's life before the directory is checked, so its
        // destructor has already done whatever cleanup it does.
        ApiProcess p({{"PORT", std::to_string(port)}}, o);
        ASSERT_TRUE(p.waitForPort(port));
        auto cwd = harness::http(port, "GET", "/cwd").json();
        ASSERT_EQ(cwd["entries"].Size(), 1u);
        EXPECT_STREQ(cwd["entries"][0].GetString(), ".env");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / ".env")) << "a given directory belongs to the test";
    // Since the process object leaves a given directory alone, the test has to remove it.
    std::filesystem::remove_all(dir);
}

TEST(HarnessProcess, ExitStatusesAndStop) {
    ApiProcess exits({}, standIn("exit", {"3"}));
    auto start = std::chrono::steady_clock::now();
    // Nothing listens on this fresh port and the child exits at once with 3. The wait may take 20
    // seconds, so returning within 10 proves that it notices the exit.
    EXPECT_FALSE(exits.waitForPort(harness::freePort(), Millis(20000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "must not wait out a dead child";
    // The status is still available after waitForPort has already seen the child end.
    EXPECT_EQ(exits.waitForExit(), 3);

    ApiProcess idle({}, standIn("idle"));
    // nullopt means still running when the time was up, so it cannot be confused with an exit
    // status of 0.
    EXPECT_EQ(idle.waitForExit(Millis(200)), std::nullopt);
    idle.sendSignal(SIGTERM);
    // Death by signal is reported the way a shell does it: SIGTERM is 15, which gives 143.
    EXPECT_EQ(idle.waitForExit(), 128 + SIGTERM);

    ApiProcess killed({}, standIn("idle"));
    EXPECT_TRUE(killed.running());
    killed.stop();
    EXPECT_FALSE(killed.running());
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but
    // was not waited for still counts as existing, so -1 needs the reaping.
    EXPECT_EQ(::kill(killed.pid(), 0), -1) << "stop() must reap the child";

    ApiProcess missing({}, ApiOptions{.binary = "/nonexistent/api"});
    // A binary that cannot be run shows up as exit status 127, the shell's "not found", and not as
    // an exception from the constructor.
    EXPECT_EQ(missing.waitForExit(), 127);
}

TEST(HarnessProcess, PortOfAnotherProcessDoesNotCount) {
    Served other;
    ApiProcess idle({{"PORT", std::to_string(other.port)}}, standIn("idle"));
    EXPECT_FALSE(idle.waitForPort(other.port, Millis(300)));
    // Rules out the other reason for a false result, that the child had ended.
    EXPECT_TRUE(idle.running());
}

TEST(HarnessProcess, FakeClock) {
    if (harness::faketimeLibrary().empty()) GTEST_SKIP() << "faketime is not installed";
    int port = harness::freePort();
    ApiOptions o = standIn();
    // The leading @ makes faketime start the clock at this moment and let it run on. The text
    // names no zone, hence TZ=UTC for the child.
    o.fakeTime = "@2024-01-10 12:00:00";
    ApiProcess p({{"PORT", std::to_string(port)}, {"TZ", "UTC"}}, o);
    ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();
    double now = harness::http(port, "GET", "/time").json()["now"].GetDouble();
    EXPECT_GE(now, 1704888000.0);        // 2024-01-10T12:00:00Z
    EXPECT_LT(now, 1704888000.0 + 120);  // and running from there

    // A C++ program built like the service (sanitizers included, when this
    // build has them) must run and exit cleanly under the fake clock too:
    // this very test program, running only the helper below.
    ApiOptions self{.fakeTime = "@2024-01-10 12:00:00",
                    .binary = std::filesystem::read_symlink("/proc/self/exe").string(),
                    .args = {"--gtest_filter=HarnessHelper.PrintClock"}};
    // HARNESS_HELPER is what lets PrintClock do its work in the child instead of skipping.
    ApiProcess child({{"HARNESS_HELPER", "1"}, {"TZ", "UTC"}}, self);
    EXPECT_EQ(child.waitForExit(), 0) << child.stderrText();
    // A skipped helper would also exit with 0, so the output is checked too. The prefix leaves two
    // digits open and accepts 1704888000 to 1704888099, a window of 100 seconds.
    EXPECT_NE(child.stdoutText().find("clock 17048880"), std::string::npos) << child.stdoutText();
}

// Run only as a child by FakeClock.
TEST(HarnessHelper, PrintClock) {
    if (!std::getenv("HARNESS_HELPER")) GTEST_SKIP() << "helper of HarnessProcess.FakeClock";
    std::cout << "clock " << std::time(nullptr) << std::endl;
}

TEST(HarnessHttp, RequestAndAnswerShapes) {
    Served s;
    auto r = harness::http(s.port, "POST", "/echo?x=1", R"({"a":1})", {harness::bearer("tok")});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    // Looked up in lower case here and in upper case on the next line: header names are matched
    // without regard to case.
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("X-STAND-IN"), "yes");
    EXPECT_FALSE(r.hasHeader("X-Absent"));
    auto echo = r.json();
    EXPECT_STREQ(echo["path"].GetString(), "/echo?x=1");
    EXPECT_STREQ(echo["body"].GetString(), R"({"a":1})");
    // A map keeps one value per name and would hide a header sent twice, which is why the
    // replacement check further down counts entries instead.
    std::map<std::string, std::string> sent;
    for (const auto& h : echo["headers"].GetArray()) sent[h[0].GetString()] = h[1].GetString();
    EXPECT_EQ(sent["Authorization"], "Bearer tok");
    EXPECT_EQ(sent["Content-Type"], "application/json");
    // The body {"a":1} is 7 bytes long.
    EXPECT_EQ(sent["Content-Length"], "7");
    EXPECT_EQ(sent["Connection"], "close");

    // Given headers replace the defaults instead of doubling them.
    echo = harness::http(s.port, "PUT", "/echo", "a=1", {{"content-type", "application/x-www-form-urlencoded"}}).json();
    int contentTypes = 0;
    for (const auto& h : echo["headers"].GetArray())
        contentTypes += harness::detail::iequals(h[0].GetString(), "Content-Type");
    EXPECT_EQ(contentTypes, 1);

    // The chunk sizes and line ends are taken out, leaving the joined text.
    EXPECT_EQ(harness::http(s.port, "GET", "/chunked").body, "hello, chunked world");
    // An answer to HEAD announces a length but carries no body. A client that waited for the 1234
    // bytes would run into the time limit.
    auto head = harness::http(s.port, "HEAD", "/head", "", {}, Millis(3000));
    EXPECT_EQ(head.header("Content-Length"), "1234");
    EXPECT_EQ(head.body, "");

    // No server on the port is an exception, not a response with some special status.
    EXPECT_THROW(harness::http(harness::freePort(), "GET", "/"), std::runtime_error);
}

TEST(HarnessHttp, RawExchange) {
    Served s;
    auto raw = harness::rawExchange(s.port, "GET /a b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(harness::parseHttpResponse(raw).status, 400) << raw;

    // An unfinished request gets no answer: the exchange ends at the timeout.
    auto start = std::chrono::steady_clock::now();
    // The blank line that ends the headers is missing, so the server keeps waiting for more.
    EXPECT_EQ(harness::rawExchange(s.port, "GET / HTTP/1.1\r\n", Millis(300)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // Five bytes are announced and two arrive: a cut-off answer must throw rather than pass as a
    // short body.
    EXPECT_THROW(harness::parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"), std::runtime_error);
}

TEST(HarnessJson, QuoteRoundTripsThroughParser) {
    // Covers what JSON has to escape (quote, backslash, control characters with and without a
    // short form) plus a non-ASCII letter.
    std::string nasty = "q\"b\\s\n\t\x01 ü";
    auto d = harness::parseJson("{\"v\":" + harness::jsonQuote(nasty) + "}");
    EXPECT_EQ(d["v"].GetString(), nasty);
    EXPECT_THROW(harness::parseJson("{nope"), std::runtime_error);
}

TEST(HarnessDatabase, FreshDatabasesAndQueries) {
    REQUIRE_TEST_DATABASE();
    // The label holds a space, a quote and a semicolon. It is reduced to lower-case letters for
    // the name, and the same label twice must still give two databases.
    auto a = harness::createDatabase("self test\"; DROP");
    auto b = harness::createDatabase("self test\"; DROP");
    EXPECT_NE(a, b);
    EXPECT_NE(a.find("?sslmode=disable"), std::string::npos) << a;
    auto name = harness::querySql(a, "SELECT current_database()").at(0, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the underscore differs between databases.
    EXPECT_EQ(name.rfind("selftestdrop_", 0), 0u) << name;
    EXPECT_NE(a.find("/" + name + "?"), std::string::npos);

    // Several statements go in one call and the rows of the final SELECT come back. NULL and ''
    // must stay distinguishable, which is what isNull is for.
    auto rows = harness::querySql(b,
                                  "CREATE TABLE t (v text); INSERT INTO t VALUES (NULL), (''); "
                                  "SELECT v FROM t ORDER BY v NULLS FIRST");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.isNull(0, 0));
    EXPECT_FALSE(rows.isNull(1, 0));
    EXPECT_EQ(rows.columns, std::vector<std::string>{"v"});
    // Table t was created through b, so a query through a must not find it.
    EXPECT_THROW(harness::querySql(a, "SELECT * FROM t"), std::runtime_error) << "databases must be separate";
}

TEST(HarnessDatabase, URLRewrite) {
    // The database name replaces the path or is inserted before the "?" when there is none. An
    // existing query is kept whole, and sslmode=disable is added where the URL has no query.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"postgres://postgres@127.0.0.1:5432/postgres?sslmode=disable",
         "postgres://postgres@127.0.0.1:5432/db?sslmode=disable"},
        {"postgresql://u:p@h/", "postgresql://u:p@h/db?sslmode=disable"},
        {"postgres://h:1?sslmode=disable&connect_timeout=3", "postgres://h:1/db?sslmode=disable&connect_timeout=3"},
    };
    for (const auto& c : cases) EXPECT_EQ(harness::databaseURL(c.in, "db"), c.out) << c.in;
}

// The full fixture against the real service: database, start, migration, a
// request.
TEST(HarnessService, StartApiServesPing) {
    REQUIRE_TEST_DATABASE();
    auto api = harness::startApi("harness");
    auto r = api.request("GET", "/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.json()["message"].GetString(), "pong");
    EXPECT_TRUE(api.process->running());
    // Read straight from the database, so it shows that the migration had filled this table by the
    // time startApi returned.
    EXPECT_EQ(harness::querySql(api.databaseURL, "SELECT count(*) FROM \"subscriptionTypes\"").at(0, 0), "4");
}
