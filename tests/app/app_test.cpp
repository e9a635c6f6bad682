// The web app as the service serves it (its files under a strict policy,
// nothing else from the folder), and a person's whole flow through it in
// headless Chromium against the real service and a fresh database.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.hpp"

namespace {

const std::string kSource = API_SOURCE_DIR;
const std::string kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct Service {
    int port = harness::freePort();
    std::unique_ptr<harness::ApiProcess> process;
    explicit Service(const std::string& appDir) {
        process = std::make_unique<harness::ApiProcess>(
            harness::Env{{"PORT", std::to_string(port)},
                         {"DATABASE_URL", "postgres://u@127.0.0.1:1/db?sslmode=disable&connect_timeout=1"},
                         {"APP_DIR", appDir}});
        if (!process->waitForPort(port)) throw std::runtime_error("the service did not listen");
    }
    harness::HttpResponse get(const std::string& path) const { return harness::http(port, "GET", path); }
};

TEST(App, ServesTheFolderItReadAtStartUnderItsPolicyAndNothingElse) {
    auto dir = harness::detail::makeTempDir("app-files");
    harness::writeFile(dir / "index.html", "<!DOCTYPE html><p>page</p>");
    harness::writeFile(dir / "app.js", "console.log(1)");
    harness::writeFile(dir / "app.css", "p{}");
    harness::writeFile(dir / "notes.txt", "private");
    harness::writeFile(dir / "app.js.map", "{}");
    std::filesystem::create_directory(dir / "sub");
    harness::writeFile(dir / "sub" / "x.js", "nested");
    harness::writeFile(dir.parent_path() / "outside.html", "outside");
    Service s(dir.string());
    // Written after the start: the folder was read then, and only then.
    harness::writeFile(dir / "late.js", "late");

    struct Case {
        std::string path;
        int status;
        std::string type, body;
    } cases[] = {
        {"/app", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>page</p>"},
        {"/app/index.html", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>page</p>"},
        {"/app/app.js", 200, "application/javascript; charset=utf-8", "console.log(1)"},
        {"/app/app.css", 200, "text/css; charset=utf-8", "p{}"},
        {"/app/notes.txt", 404, "", ""},
        {"/app/app.js.map", 404, "", ""},
        {"/app/late.js", 404, "", ""},
        {"/app/sub", 404, "", ""},
        {"/app/sub/x.js", 404, "", ""},
        {"/app/..%2Foutside.html", 404, "", ""},
        {"/app/%2e%2e%2f" + dir.filename().string() + "%2Fapp.js", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto r = s.get(c.path);
        ASSERT_EQ(r.status, c.status) << c.path << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})") << c.path;
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy) << c.path;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.path;
    }
    // The trailing slash goes where the page's relative addresses work.
    auto slash = s.get("/app/");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.header("Location"), "/app");
}

TEST(App, MissingFolderIsANotFoundPage) {
    Service s("/nonexistent/app");
    EXPECT_EQ(s.get("/app").status, 404);
    EXPECT_EQ(s.get("/app/app.js").status, 404);
    EXPECT_EQ(s.get("/ping").status, 200);
}

// Runs argv under timeout(1), its output (both streams) to `log`.
int runLogged(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log, int seconds) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, kSource.c_str());
    const pid_t pid = harness::spawnBounded(std::move(argv), fa, env, seconds);
    posix_spawn_file_actions_destroy(&fa);
    return pid < 0 ? -1 : harness::exitStatus(pid);
}

TEST(App, PersonsWholeFlowInChromium) {
    REQUIRE_TEST_DATABASE();
    const std::string dist = kSource + "/web/dist";
    ASSERT_TRUE(std::filesystem::exists(dist + "/index.html")) << "the app is not built: run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists(kSource + "/node_modules/puppeteer-core")) << "run scripts/setup";

    // A fixed calendar for the service: the subscription's past occurrences
    // are those of this date, whatever day the test runs on.
    harness::StartOptions opts;
    opts.env = {{"APP_DIR", dist}};
    opts.process.fakeTime = "@2024-01-10 12:00:00";
    auto api = harness::startApi("app", opts);

    // Screenshots stay beside the build for a person to look at.
    const auto screens = std::filesystem::path(API_BINARY).parent_path() / "app-screens";
    std::filesystem::remove_all(screens);  // no picture of an earlier run stays
    std::filesystem::create_directories(screens);
    auto work = harness::detail::makeTempDir("app-browser");
    const std::string log = (work / "flow.log").string();
    const int status = runLogged({"/usr/bin/env", "node", "web/test/flow.mjs"},
                                 {"APP_URL=http://127.0.0.1:" + std::to_string(api.port) + "/app",
                                  "SCREENS_DIR=" + screens.string(), "WORK_DIR=" + work.string()},
                                 log, 480);
    EXPECT_EQ(status, 0) << harness::detail::readFile(log);
    if (status == 0) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
}

}  // namespace
