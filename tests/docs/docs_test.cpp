// The API document against the service: it names every route the service
// registers, it is served as compiled in, it passes the linter, the
// reference page renders it in a real browser, and the harness's document
// check catches answers that drift from it.
#include <unistd.h>

#include <set>

#include "pkg/models/requests.hpp"
#include "browser.hpp"
#include "support/harness.hpp"

namespace {

// The paths appended to it begin with a slash. It is also the directory the linter runs in.
const std::string kSource = API_SOURCE_DIR;

// A database address on loopback port 1, where normally nothing listens. It lets these tests run
// without a database, which requires the service to open its port even when it cannot connect.
std::string downURL() { return "postgres://u@127.0.0.1:1/db?sslmode=disable&connect_timeout=1"; }

// A route as read from either side. The service's own list gives no summary, so that field stays
// empty there.
struct Route {
    std::string method, path, summary;
    // The summary is left out of the order on purpose: a listed route without one and a documented
    // route with one count as the same set element when method and path agree.
    bool operator<(const Route& o) const { return std::tie(method, path) < std::tie(o.method, o.path); }
};

// Every key under a path is taken for an HTTP method and must hold a summary, so a path in the
// document may contain operations and nothing else, such as shared parameters.
std::vector<Route> documentedRoutes() {
    auto doc = harness::parseJson(harness::detail::readFile(kSource + "/pkg/api/openapi.json"));
    std::vector<Route> out;
    for (auto& p : doc["paths"].GetObject())
        for (auto& m : p.value.GetObject()) {
            std::string method = m.name.GetString();
            // The document writes methods in lower case, the service's list in upper case. The
            // cast to unsigned char is needed because toupper is undefined for negative values.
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
        // For "/app/:file" the colon is at 5 and no slash follows, so end becomes 10, the four
        // characters "file" are wrapped as "{file}" and the loop ends. When a slash does follow, i
        // stops on it and the next pass copies it.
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

// A service process on a free port of its own, ready for requests once constructed. The port is
// declared before the process because the constructor passes it on in the environment.
struct Service {
    int port = harness::freePort();
    std::unique_ptr<harness::ApiProcess> process;
    explicit Service(harness::Env env = {}) {
        env["PORT"] = std::to_string(port);
        // A caller's own DATABASE_URL is kept, whereas PORT is overwritten above in any case.
        if (!env.count("DATABASE_URL")) env["DATABASE_URL"] = downURL();
        process = std::make_unique<harness::ApiProcess>(env);
        // Throwing here still destroys the members already built, the process object among them.
        if (!process->waitForPort(port)) throw std::runtime_error("the service did not listen");
    }
    harness::HttpResponse get(const std::string& path) const { return harness::http(port, "GET", path); }
};

TEST(Docs, EveryRouteTheServiceListsIsDocumentedAndTheNewOnesComeLast) {
    Service s;
    std::vector<Route> listed;
    // Index of the output line that announces listening. Zero doubles as "not found", so the check
    // below also requires that some line comes before it.
    size_t listening = 0;
    std::istringstream out(s.process->stdoutText());
    std::string line;
    for (size_t i = 0; std::getline(out, line); ++i) {
        if (line.find("Listening") != std::string::npos) listening = i;
        auto arrow = line.find(" --> ");
        if (arrow == std::string::npos) continue;
        // Method and path are the first two words after the bracket; whatever follows them is not
        // read.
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
        // Gives the first route with that path, whatever its method, or listed.size() when there
        // is none. A missing route would thus pass the "after /ping" check, which is why the loop
        // below also tests against the size.
        for (size_t i = 0; i < listed.size(); ++i)
            if (listed[i].path == path) return i;
        return listed.size();
    };
    const size_t ping = at("/ping");
    // Exactly 24 routes come before /ping, so adding one to the service proper means raising this
    // number. A missing /ping fails here too, as the index would then be at least 28.
    ASSERT_EQ(ping, 24u);
    for (const char* added :
         {"/ready", "/v1/openapi.json", "/docs", "/docs/redoc.standalone.js", "/app", "/app/{file}"}) {
        EXPECT_GT(at(added), ping) << added;
        EXPECT_LT(at(added), listed.size()) << added << " is not listed";
    }

    const auto docs = documentedRoutes();
    // Sets make the comparison independent of order; the two loops then report undocumented and
    // unserved routes separately, each by name.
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
    // Parsing the file and writing it out again removes its layout, but RapidJSON keeps members in
    // the order read, so the order of keys still counts.
    auto source = harness::parseJson(harness::detail::readFile(kSource + "/pkg/api/openapi.json"));
    EXPECT_EQ(r.body, harness::jsonText(source));
    EXPECT_EQ(r.json()["openapi"].GetString(), std::string("3.1.0"));
}

TEST(Docs, LinterFindsNoErrorUnderTheRecommendedRules) {
    const std::string redocly = kSource + "/node_modules/.bin/redocly";
    ASSERT_EQ(::access(redocly.c_str(), X_OK), 0) << redocly << " is missing: run scripts/setup";
    // The relative path resolves because the linter is started in the source directory. Its run is
    // bounded at 120 seconds.
    auto c = browser::run({redocly, "lint", "pkg/api/openapi.json"}, kSource, 120);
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
    // Looking for "://" catches an absolute URL of whatever scheme.
    EXPECT_EQ(page.body.find("://"), std::string::npos) << "the page must load nothing from elsewhere";
    auto script = s.get("/docs/redoc.standalone.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.body, harness::detail::readFile(bundles + "/redoc.standalone.js"));

    // Nothing is asked of another host: the policy keeps the bundle from it.
    const std::string policy = page.header("Content-Security-Policy");
    EXPECT_EQ(policy.find("://"), std::string::npos) << policy;
    // With this default, a kind of resource that no other directive allows is refused.
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    auto icon = s.get("/favicon.ico");
    ASSERT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
    // The explicit length is needed: built from the literal alone, the string would end at its
    // first zero byte and be empty.
    EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));  // an icon file

    const browser::Page shown = browser::load("http://127.0.0.1:" + std::to_string(s.port) + "/docs",
                                              "document.body.innerText.includes('Read a wallet')");
    // held stays false when time runs out and also when the loader itself fails, so the start of
    // its output is printed to tell the two apart.
    ASSERT_TRUE(shown.held) << shown.output.substr(0, 3000);
    // Requests the content policy stopped are not in this list, so an attempt that was blocked
    // does not fail the test.
    for (const auto& url : shown.offMachine()) ADD_FAILURE() << "the page asked another machine for " << url;
    const browser::Page& c = shown;

    // Rendered, not just delivered: the raw page names no route at all.
    for (const auto& r : documentedRoutes()) {
        // The angle brackets ask for an element whose whole text is the summary. A summary
        // containing & or < would appear escaped in the DOM and not be found.
        EXPECT_NE(c.dom.find(">" + r.summary + "<"), std::string::npos) << r.summary << " is not in the route list";
        EXPECT_NE(c.dom.find(r.path), std::string::npos) << r.path << " is not shown";
    }
}

TEST(Docs, MissingBundleIsANotFoundAnswer) {
    Service s(harness::Env{{"DOCS_DIR", "/nonexistent/bundles"}});
    auto r = s.get("/docs/redoc.standalone.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
    // The page does not depend on the bundle directory: the same service that lacks the script
    // still delivers it.
    EXPECT_EQ(s.get("/docs").status, 200);
}

TEST(DocumentCheck, TellsMatchingAnswersFromDriftingOnes) {
    // A complete wallet answer, shared by several rows. It covers a date with nanoseconds and an
    // offset, the zero date and a null user. One row cuts it before "dateUpdated" and appends a
    // date without a time, which must be refused.
    const std::string wallet =
        R"({"id":"w","dateCreated":"2024-01-10T12:00:00.123456789+02:00","dateUpdated":"0001-01-01T00:00:00Z",)"
        R"("name":"n","userId":"u","user":null})";
    // Most drifting rows sit beside a matching one and change little: an extra key, another
    // status, another message under the same error code. The wallet-header rows show that the
    // method counts as well as the path: PUT takes it as a wallet id and accepts a wallet, GET
    // expects the header figures and refuses one.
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
        {"GET", "/v1/wallet/abc", 200,
         wallet.substr(0, wallet.find("\"dateUpdated\"")) +
             R"("dateUpdated":"2024-01-10","name":"n","userId":"u","user":null})",
         false},
        {"PUT", "/v1/wallet/wallet-header", 200, wallet, true},
        {"GET", "/v1/wallet/wallet-header", 200,
         R"({"walletId":"","currentBalance":0.99999934,"lastMonth":0,"nextMonth":1e-7,"currency":"USD"})", true},
        {"GET", "/v1/wallet/wallet-header", 200, wallet, false},
        {"GET", "/v1/transaction?page=2", 200,
         R"({"items":null,"sortBy":"date_created DESC","embed":"","page":2,"rpp":10,"totalRecords":0})", true},
        {"PUT", "/v1/transaction/t", 409,
         R"({"errorCode":"409201","message":"Another occurrence of this subscription has that date","statusCode":409})",
         true},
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
        // An empty verdict means that the answer fits the document; otherwise the text says what
        // does not.
        auto verdict = harness::validateAnswer(c.method, c.path, c.status, c.body);
        EXPECT_EQ(verdict.empty(), c.matches)
            << c.method << " " << c.path << " " << c.status << " " << c.body << ": " << verdict;
    }
}

}  // namespace

namespace {

std::set<std::string> documentedKeys(const rapidjson::Document& doc, const std::string& schema) {
    std::set<std::string> keys;
    const auto& schemas = doc["components"]["schemas"];
    // An unknown schema yields a set with this one message, so the comparison in the caller fails
    // and prints the reason instead of looking up a member that is not there.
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
        // An empty form key marks a field that is not read from forms, so the documented form must
        // not mention it.
        if (!f.form.empty()) form.emplace(f.form);
        xml.emplace(f.name);
        std::string lower(f.name);
        // YAML keys are the field names in lower case, while XML takes the names unchanged:
        // Username in XML is username in YAML.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        yaml.insert(lower);
    }
    // A body without a single form key is documented once, under its plain name. The others have
    // four schemas, the name followed by Json, Form, Xml or Yaml.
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
    // The list is kept by hand: a new request body is not compared with the document until it gets
    // a line here.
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
