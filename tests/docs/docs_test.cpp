// The API document against the service: it names every route the service
// registers, it is served as compiled in, it passes the linter, the
// reference page renders it in a real browser, and the harness's document
// check catches answers that drift from it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "pkg/models/requests.hpp"
#include "support/harness.hpp"

namespace {

const std::string kSource = API_SOURCE_DIR;

std::string downURL() { return "postgres://u@127.0.0.1:1/db?sslmode=disable&connect_timeout=1"; }

struct Command {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs argv (bounded by timeout(1)) in `dir` and collects its output.
Command run(std::vector<std::string> argv, const std::string& dir, int seconds) {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "-k", "5", std::to_string(seconds)});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The linter would otherwise try to reach its maker over the network.
    std::vector<std::string> envText{"REDOCLY_TELEMETRY=off", "REDOCLY_SUPPRESS_UPDATE_NOTICE=true"};
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    Command c;
    if (rc != 0) {
        ::close(fds[0]);
        return c;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) c.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return c;
}

struct Route {
    std::string method, path, summary;
    bool operator<(const Route& o) const { return std::tie(method, path) < std::tie(o.method, o.path); }
};

std::vector<Route> documentedRoutes() {
    auto doc = harness::parseJson(harness::detail::readFile(kSource + "/pkg/api/openapi.json"));
    std::vector<Route> out;
    for (auto& p : doc["paths"].GetObject())
        for (auto& m : p.value.GetObject()) {
            std::string method = m.name.GetString();
            for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            out.push_back({method, p.name.GetString(), m.value["summary"].GetString()});
        }
    return out;
}

// ":name" segments in the router's form become "{name}" as in the document.
std::string templated(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == ':') {
            size_t end = path.find('/', i);
            if (end == std::string::npos) end = path.size();
            out += "{" + path.substr(i + 1, end - i - 1) + "}";
            i = end;
        } else {
            out += path[i++];
        }
    }
    return out;
}

struct Service {
    int port = harness::freePort();
    std::unique_ptr<harness::ApiProcess> process;
    explicit Service(harness::Env env = {}) {
        env["PORT"] = std::to_string(port);
        if (!env.count("DATABASE_URL")) env["DATABASE_URL"] = downURL();
        process = std::make_unique<harness::ApiProcess>(env);
        if (!process->waitForPort(port)) throw std::runtime_error("the service did not listen");
    }
    harness::HttpResponse get(const std::string& path) const { return harness::http(port, "GET", path); }
};

TEST(Docs, EveryRouteTheServiceListsIsDocumentedAndTheNewOnesComeLast) {
    Service s;
    std::vector<Route> listed;
    size_t listening = 0;
    std::istringstream out(s.process->stdoutText());
    std::string line;
    for (size_t i = 0; std::getline(out, line); ++i) {
        if (line.find("Listening") != std::string::npos) listening = i;
        auto arrow = line.find(" --> ");
        if (arrow == std::string::npos) continue;
        std::istringstream cols(line.substr(line.find("] ") + 2, arrow));
        Route r;
        cols >> r.method >> r.path;
        r.path = templated(r.path);
        listed.push_back(r);
    }
    ASSERT_GE(listed.size(), 28u) << s.process->stdoutText();
    EXPECT_GT(listening, 0u);

    // The service proper ends with /ping; the operational routes follow it.
    auto at = [&](const std::string& path) {
        for (size_t i = 0; i < listed.size(); ++i)
            if (listed[i].path == path) return i;
        return listed.size();
    };
    const size_t ping = at("/ping");
    ASSERT_EQ(ping, 24u);
    for (const char* added :
         {"/ready", "/v1/openapi.json", "/docs", "/docs/redoc.standalone.js", "/app", "/app/{file}"}) {
        EXPECT_GT(at(added), ping) << added;
        EXPECT_LT(at(added), listed.size()) << added << " is not listed";
    }

    const auto docs = documentedRoutes();
    std::set<Route> documented(docs.begin(), docs.end()), served(listed.begin(), listed.end());
    for (const auto& r : served) EXPECT_TRUE(documented.count(r)) << r.method << " " << r.path << " is not documented";
    for (const auto& r : documented)
        EXPECT_TRUE(served.count(r)) << r.method << " " << r.path << " is documented, not served";
}

TEST(Docs, DocumentIsServedCompactAsCompiledIn) {
    Service s;
    auto r = s.get("/v1/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    auto source = harness::parseJson(harness::detail::readFile(kSource + "/pkg/api/openapi.json"));
    EXPECT_EQ(r.body, harness::jsonText(source));
    EXPECT_EQ(r.json()["openapi"].GetString(), std::string("3.1.0"));
}

TEST(Docs, LinterFindsNoErrorUnderTheRecommendedRules) {
    const std::string redocly = kSource + "/node_modules/.bin/redocly";
    ASSERT_EQ(::access(redocly.c_str(), X_OK), 0) << redocly << " is missing: run scripts/setup";
    auto c = run({redocly, "lint", "pkg/api/openapi.json"}, kSource, 120);
    EXPECT_EQ(c.status, 0) << c.output;
    EXPECT_NE(c.output.find("is valid"), std::string::npos) << c.output;
}

TEST(Docs, PageRendersTheRouteListInChromium) {
    const std::string bundles = kSource + "/node_modules/redoc/bundles";
    ASSERT_TRUE(std::filesystem::exists(bundles + "/redoc.standalone.js")) << "run scripts/setup";
    Service s(harness::Env{{"DOCS_DIR", bundles}});

    auto page = s.get("/docs");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body.find("://"), std::string::npos) << "the page must load nothing from elsewhere";
    auto script = s.get("/docs/redoc.standalone.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.body, harness::detail::readFile(bundles + "/redoc.standalone.js"));

    const std::string chromium = "/usr/bin/chromium";
    ASSERT_EQ(::access(chromium.c_str(), X_OK), 0) << "chromium is missing: run scripts/setup";
    auto profile = harness::detail::makeTempDir("docs-chromium");
    std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.string(), "--virtual-time-budget=20000", "--dump-dom"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses root otherwise
    argv.push_back("http://127.0.0.1:" + std::to_string(s.port) + "/docs");
    auto c = run(argv, profile.string(), 120);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    ASSERT_EQ(c.status, 0) << c.output.substr(0, 2000);

    // Rendered, not just delivered: the raw page names no route at all.
    for (const auto& r : documentedRoutes()) {
        EXPECT_NE(c.output.find(">" + r.summary + "<"), std::string::npos) << r.summary << " is not in the route list";
        EXPECT_NE(c.output.find(r.path), std::string::npos) << r.path << " is not shown";
    }
}

TEST(Docs, MissingBundleIsANotFoundAnswer) {
    Service s(harness::Env{{"DOCS_DIR", "/nonexistent/bundles"}});
    auto r = s.get("/docs/redoc.standalone.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
    EXPECT_EQ(s.get("/docs").status, 200);
}

TEST(DocumentCheck, TellsMatchingAnswersFromDriftingOnes) {
    const std::string wallet =
        R"({"id":"w","dateCreated":"2024-01-10T12:00:00.123456789+02:00","dateUpdated":"0001-01-01T00:00:00Z",)"
        R"("name":"n","userId":"u","user":null})";
    struct Case {
        const char* method;
        std::string path;
        int status;
        std::string body;
        bool matches;
    } cases[] = {
        {"GET", "/ping", 200, R"({"message":"pong"})", true},
        {"GET", "/ping", 200, R"({"message":"pong","extra":1})", false},
        {"GET", "/ping", 500, R"({"message":"pong"})", false},
        {"GET", "/v1/wallet/abc?embed=User", 200, wallet, true},
        {"GET", "/v1/wallet/abc", 200, R"({"id":"w","name":"n"})", false},
        {"GET", "/v1/wallet/abc", 200, wallet.substr(0, wallet.find("\"dateUpdated\"")) +
                                          R"("dateUpdated":"2024-01-10","name":"n","userId":"u","user":null})", false},
        {"PUT", "/v1/wallet/wallet-header", 200, wallet, true},
        {"GET", "/v1/wallet/wallet-header", 200,
         R"({"walletId":"","currentBalance":0.99999934,"lastMonth":0,"nextMonth":1e-7,"currency":"USD"})", true},
        {"GET", "/v1/wallet/wallet-header", 200, wallet, false},
        {"GET", "/v1/transaction?page=2", 200,
         R"({"items":null,"sortBy":"date_created DESC","embed":"","page":2,"rpp":10,"totalRecords":0})", true},
        {"PUT", "/v1/transaction/t", 409,
         R"({"errorCode":"409201","message":"Another occurrence of this subscription has that date","statusCode":409})", true},
        {"PUT", "/v1/transaction/t", 409, R"({"errorCode":"409201","message":"Conflict","statusCode":409})", false},
        {"POST", "/v1/auth/login", 400, R"({"error":"EOF"})", true},
        {"POST", "/v1/auth/login", 400, R"({"errorCode":"401001","message":"Invalid token","statusCode":401})", false},
        {"GET", "/v1/transaction-type", 200, "null", true},
        {"DELETE", "/v1/wallet", 404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})", true},
        {"GET", "/v1/nothing", 200, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})", false},
        {"GET", "/ready", 503, R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})", true},
        {"GET", "/ping", 200, "{not json", false},
    };
    for (const auto& c : cases) {
        auto verdict = harness::validateAnswer(c.method, c.path, c.status, c.body);
        EXPECT_EQ(verdict.empty(), c.matches) << c.method << " " << c.path << " " << c.status << " " << c.body
                                              << ": " << verdict;
    }
}

}  // namespace

namespace {

std::set<std::string> documentedKeys(const rapidjson::Document& doc, const std::string& schema) {
    std::set<std::string> keys;
    const auto& schemas = doc["components"]["schemas"];
    if (!schemas.HasMember(schema.c_str())) return {"<" + schema + " is not documented>"};
    for (auto& p : schemas[schema.c_str()]["properties"].GetObject()) keys.insert(p.name.GetString());
    return keys;
}

// The request bodies as documented hold exactly the keys the decoders read,
// in each representation.
template <class R>
void expectBodyDocumented(const rapidjson::Document& doc) {
    using S = platform::bind::Schema<R>;
    const std::string name(S::name);
    std::set<std::string> json, form, xml, yaml;
    for (const auto& f : S::fields) {
        json.emplace(f.json);
        if (!f.form.empty()) form.emplace(f.form);
        xml.emplace(f.name);
        std::string lower(f.name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        yaml.insert(lower);
    }
    if (form.empty()) {  // read as JSON only
        EXPECT_EQ(documentedKeys(doc, name), json) << name;
        return;
    }
    EXPECT_EQ(documentedKeys(doc, name + "Json"), json) << name;
    EXPECT_EQ(documentedKeys(doc, name + "Form"), form) << name;
    EXPECT_EQ(documentedKeys(doc, name + "Xml"), xml) << name;
    EXPECT_EQ(documentedKeys(doc, name + "Yaml"), yaml) << name;
}

TEST(Docs, RequestBodiesNameTheKeysTheDecodersRead) {
    auto doc = harness::parseJson(harness::detail::readFile(kSource + "/pkg/api/openapi.json"));
    expectBodyDocumented<models::Login>(doc);
    expectBodyDocumented<models::User>(doc);
    expectBodyDocumented<models::SecretCodeModel>(doc);
    expectBodyDocumented<models::NewWalletBody>(doc);
    expectBodyDocumented<models::WalletEdit>(doc);
    expectBodyDocumented<models::NewTransactionBody>(doc);
    expectBodyDocumented<models::TransactionEdit>(doc);
    expectBodyDocumented<models::NewTransactionTypeBody>(doc);
    expectBodyDocumented<models::NewSubscriptionTypeBody>(doc);
    expectBodyDocumented<models::NewSubscriptionBody>(doc);
    expectBodyDocumented<models::SubscriptionEdit>(doc);
    expectBodyDocumented<models::SubscriptionEnd>(doc);
}

}  // namespace
