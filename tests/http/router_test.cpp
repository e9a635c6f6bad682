/*
 * Drives the HTTP engine in memory: a request is built as plain data, wrapped by makeContext and
 * given to dispatch, and the answer is read back from the same Context. ServiceRoutes registers
 * one large table, which routes() shares between the tests that only read it, while tests about
 * registration order, blocking or refused routes build an Engine of their own. Registration order
 * matters throughout, because a route's list takes in the global stages present when the route is
 * added. The closing tests look at answer writing, query decoding and target splitting without
 * dispatching anything.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/middleware/cors.hpp"
#include "pkg/platform/http/http.hpp"

using platform::http::Context;
using platform::http::Engine;
using platform::http::Handler;
using platform::http::makeContext;
using platform::http::Request;

namespace {

// The service's route table, with stand-in operations that answer their own
// name and a guard stand-in that records that it ran.
struct ServiceRoutes {
    Engine engine;

    // The name is captured by value because the handler lives on in the engine long after this
    // call. The body of an answer then tells which route was chosen.
    static Handler op(std::string name) {
        return [name](Context& c) { c.answer(200, name); };
    }
    // Leaves a value and does not answer, so the list goes on to the operation. Tests look for the
    // key to learn whether the stage ran.
    static void guard(Context& c) { c.set("auth", std::string("guarded")); }
    static void secret(Context& c) { c.set("migrate", std::string("checked")); }

    ServiceRoutes() {
        // Has to come before the routes: a global stage added later would be missing from the
        // lists already registered.
        engine.use(middleware::CORSMiddleware());
        auto v1 = engine.group("/v1");
        auto api = v1.group("/api");
        auto auth = v1.group("/auth");
        auto wallet = v1.group("/wallet", {&guard});
        // Made from v1 and not from wallet, so it names the guard itself. Made from wallet it
        // would inherit that guard, and naming it again would run it twice.
        auto header = v1.group("/wallet/wallet-header", {&guard});
        auto tx = v1.group("/transaction", {&guard});
        auto txType = v1.group("/transaction-type", {&guard});
        auto sub = v1.group("/subscription", {&guard});
        auto subType = v1.group("/subscription-type", {&guard});
        // Not part of the route table, but its list also begins with the global CORS stage, so
        // unknown paths answer with CORS headers too.
        engine.noRoute([](Context& c) { c.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})"); });

        api.GET("", {op("getFirst")}, "getFirst");
        // The check is a stage of this one route. The api group has none, so GET /v1/api stays
        // open.
        api.POST("/migrate", {&secret, op("postMigrate")}, "postMigrate");
        auth.POST("/login", {op("PostLogin")}, "PostLogin");
        auth.POST("/register", {op("PostRegister")}, "PostRegister");
        // Guarded on the route because the auth group has to leave login and register open.
        auth.DELETE("/deactivate", {&guard, op("Delete")}, "Delete");
        auth.GET("/check-token", {op("CheckToken")}, "CheckToken");
        wallet.POST("", {op("Wallet.New")}, "Wallet.New");
        wallet.GET("", {op("Wallet.GetAll")}, "Wallet.GetAll");
        wallet.PUT("/:id", {op("Wallet.Edit")}, "Wallet.Edit");
        wallet.GET("/:id", {op("Wallet.Get")}, "Wallet.Get");
        header.GET("", {op("Header.Get")}, "Header.Get");
        tx.POST("", {op("Tx.New")}, "Tx.New");
        tx.GET("", {op("Tx.GetAll")}, "Tx.GetAll");
        tx.PUT("/:id", {op("Tx.Edit")}, "Tx.Edit");
        tx.GET("/:id", {op("Tx.Get")}, "Tx.Get");
        txType.POST("", {op("TxType.New")}, "TxType.New");
        txType.GET("", {op("TxType.GetAll")}, "TxType.GetAll");
        sub.POST("", {op("Sub.New")}, "Sub.New");
        sub.PUT("/:id", {op("Sub.Edit")}, "Sub.Edit");
        sub.GET("/:id", {op("Sub.Get")}, "Sub.Get");
        sub.GET("", {op("Sub.GetAll")}, "Sub.GetAll");
        // Names no guard and still has one, inherited from sub.
        auto end = sub.group("/end");
        end.PUT("/:id", {op("Sub.End")}, "Sub.End");
        subType.POST("", {op("SubType.New")}, "SubType.New");
        subType.GET("", {op("SubType.GetAll")}, "SubType.GetAll");
        // Registered on the engine directly, so its list is just the CORS stage and the operation.
        engine.handle("GET", "/ping", {op("Ping")}, "Ping");
    }

    // Plays one request through the table and hands back the finished Context, from which status,
    // body, headers, parameters and stage values can be read. It is const, so a run cannot alter
    // the shared table.
    Context run(std::string method, std::string target, platform::http::Fields headers = {}) const {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = std::move(headers);
        Context c = makeContext(std::move(r));
        engine.dispatch(c);
        return c;
    }
};

// Built at the first call and then shared. A registration that throws would therefore show up in
// whichever test calls this first.
const ServiceRoutes& routes() {
    static const ServiceRoutes r;
    return r;
}

// Must stay the same text as the noRoute answer in ServiceRoutes, since bodies are compared
// exactly.
constexpr const char* kNotFound = R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})";

}  // namespace

TEST(Router, RegistersTheTableWithJoinedPathsAndStageCounts) {
    struct Want {
        const char* method;
        const char* path;
        // Counts the whole list: POST /v1/wallet has 3, the CORS stage, the guard and the
        // operation, while login has 2.
        size_t stages;
    };
    // In the order ServiceRoutes registers them, because the comparison below goes by index. A new
    // route has to be added at the same position in both places.
    const std::vector<Want> want = {
        {"GET", "/v1/api", 2},
        {"POST", "/v1/api/migrate", 3},
        {"POST", "/v1/auth/login", 2},
        {"POST", "/v1/auth/register", 2},
        {"DELETE", "/v1/auth/deactivate", 3},
        {"GET", "/v1/auth/check-token", 2},
        {"POST", "/v1/wallet", 3},
        {"GET", "/v1/wallet", 3},
        {"PUT", "/v1/wallet/:id", 3},
        {"GET", "/v1/wallet/:id", 3},
        {"GET", "/v1/wallet/wallet-header", 3},
        {"POST", "/v1/transaction", 3},
        {"GET", "/v1/transaction", 3},
        {"PUT", "/v1/transaction/:id", 3},
        {"GET", "/v1/transaction/:id", 3},
        {"POST", "/v1/transaction-type", 3},
        {"GET", "/v1/transaction-type", 3},
        {"POST", "/v1/subscription", 3},
        {"PUT", "/v1/subscription/:id", 3},
        {"GET", "/v1/subscription/:id", 3},
        {"GET", "/v1/subscription", 3},
        {"PUT", "/v1/subscription/end/:id", 3},
        {"POST", "/v1/subscription-type", 3},
        {"GET", "/v1/subscription-type", 3},
        {"GET", "/ping", 2},
    };
    const auto& got = routes().engine.routes();
    // Fatal on purpose: with a shorter table the loop would read past its end.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].method, want[i].method) << i;
        EXPECT_EQ(got[i].path, want[i].path) << i;
        EXPECT_EQ(got[i].stages, want[i].stages) << got[i].path;
    }
}

TEST(Router, MatchesMethodAndPath) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;  // operation name, or the not-found body
        const char* id;    // expected :id, nullptr when the route has none
    };
    // Decoding happens before the path is cut into segments: a%2Fb becomes a/b, one segment too
    // many for /:id, and w%61llet becomes wallet. Methods and paths are matched with case, and
    // empty segments are not collapsed. HEAD does not fall back to GET, and CONNECT /ping/ gets
    // the not-found answer instead of a redirect.
    const std::vector<Case> cases = {
        {"GET", "/v1/api", 200, "getFirst", nullptr},
        {"POST", "/v1/api/migrate", 200, "postMigrate", nullptr},
        {"DELETE", "/v1/auth/deactivate", 200, "Delete", nullptr},
        {"GET", "/v1/wallet", 200, "Wallet.GetAll", nullptr},
        {"GET", "/v1/wallet?page=2", 200, "Wallet.GetAll", nullptr},
        {"GET", "/v1/wallet/abc", 200, "Wallet.Get", "abc"},
        // fixed segment preferred to the parameter
        {"GET", "/v1/wallet/wallet-header", 200, "Header.Get", nullptr},
        // no PUT below wallet-header: the parameter route takes the text
        {"PUT", "/v1/wallet/wallet-header", 200, "Wallet.Edit", "wallet-header"},
        {"GET", "/v1/wallet/wallet-header/x", 404, kNotFound, nullptr},
        {"PUT", "/v1/subscription/end/e42", 200, "Sub.End", "e42"},
        {"PUT", "/v1/subscription/e42", 200, "Sub.Edit", "e42"},
        {"PUT", "/v1/subscription/end", 200, "Sub.Edit", "end"},
        {"GET", "/v1/subscription/end", 200, "Sub.Get", "end"},
        // parameters are decoded segment texts; routing runs on the decoded path
        {"GET", "/v1/wallet/a%20b", 200, "Wallet.Get", "a b"},
        {"GET", "/v1/wallet/a+b", 200, "Wallet.Get", "a+b"},
        {"GET", "/v1/wallet/a%2Fb", 404, kNotFound, nullptr},
        {"GET", "/v1/w%61llet", 200, "Wallet.GetAll", nullptr},
        {"GET", "/v1/nothing", 404, kNotFound, nullptr},
        {"DELETE", "/v1/wallet", 404, kNotFound, nullptr},
        {"HEAD", "/ping", 404, kNotFound, nullptr},
        {"get", "/ping", 404, kNotFound, nullptr},
        {"GET", "/V1/wallet", 404, kNotFound, nullptr},
        {"GET", "/v1//wallet", 404, kNotFound, nullptr},
        {"GET", "//v1/wallet", 404, kNotFound, nullptr},
        {"GET", "/v1/wallet//", 404, kNotFound, nullptr},
        {"GET", "/", 404, kNotFound, nullptr},
        {"CONNECT", "/ping/", 404, kNotFound, nullptr},
        {"GET", "/ping", 200, "Ping", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        Context c = routes().run(k.method, k.target);
        EXPECT_EQ(c.status(), k.status);
        EXPECT_EQ(c.body(), k.body);
        // A parameter the route does not have reads as an empty string, so nullptr in the table is
        // compared as "".
        EXPECT_EQ(c.param("id"), k.id ? k.id : "");
        // Holds for the 404 rows as well, since the not-found list starts with the same global
        // stage.
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "*");
    }
}

TEST(Router, TrailingSlashRedirects) {
    struct Case {
        const char* method;
        const char* target;
        // An empty prefix is sent as an empty header, which is a different input from sending
        // none, with the same outcome.
        const char* prefix;  // X-Forwarded-Prefix, nullptr: none
        int status;
        const char* location;
    };
    const std::vector<Case> cases = {
        {"GET", "/v1/wallet/", nullptr, 301, "/v1/wallet"},
        {"POST", "/v1/wallet/", nullptr, 307, "/v1/wallet"},
        {"PUT", "/v1/wallet/abc/", nullptr, 307, "/v1/wallet/abc"},
        {"PUT", "/v1/subscription/end/", nullptr, 307, "/v1/subscription/end"},  // to Edit with id "end"
        {"GET", "/v1/wallet/?page=2&rpp=3", nullptr, 301, "/v1/wallet?page=2&rpp=3"},
        {"GET", "/v1/wallet/?", nullptr, 301, "/v1/wallet"},
        {"GET", "/v1/wallet/", "/gw", 301, "/gw/v1/wallet"},
        {"GET", "/v1/wallet/", "/gw//a/./b/../", 301, "/gw/a/v1/wallet"},
        {"GET", "/v1/wallet/", "/", 301, "/v1/wallet"},
        {"GET", "/v1/wallet/", "", 301, "/v1/wallet"},
        {"GET", "/v1/wallet/", "/../..", 301, "/v1/wallet"},
        // decoded text going back into a header is escaped again
        {"GET", "/v1/wallet/a%0D%0ASet-Cookie:%20x/", nullptr, 301, "/v1/wallet/a%0D%0ASet-Cookie:%20x"},
        {"GET", "/v1/wallet/%3F%23%25/", nullptr, 301, "/v1/wallet/%3F%23%25"},
        {"GET", "/v1/wallet/", "/\\evil.example", 301, "/%5Cevil.example/v1/wallet"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        platform::http::Fields h;
        // Spelled in lower case here; the redirect finds the header all the same.
        if (k.prefix) h.emplace_back("x-forwarded-prefix", k.prefix);
        Context c = routes().run(k.method, k.target, h);
        EXPECT_EQ(c.status(), k.status);
        EXPECT_EQ(c.responseHeader("Location"), k.location);
        EXPECT_EQ(c.body(), "");
        // the redirect is answered before any stage list runs
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "");
    }
}

TEST(Router, PreflightAnywhereEndsInCorsStage) {
    // The table has no OPTIONS route, so these all end up in the not-found list: a known path, an
    // unknown one, one with a trailing slash (no redirect either) and the server-wide "*".
    for (const char* target : {"/v1/wallet", "/no/such/path", "/v1/wallet/", "/v1/api/migrate", "*"}) {
        SCOPED_TRACE(target);
        Context c = routes().run("OPTIONS", target);
        // The CORS stage answers and so ends the list. A 404 would mean that the not-found handler
        // behind it had run.
        EXPECT_EQ(c.status(), 204);
        EXPECT_EQ(c.body(), "");
        EXPECT_EQ(c.responseHeader("Content-Type"), "");
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Headers"),
                  "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
                  "Cache-Control, X-Requested-With");
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
        // Neither the guard nor the migrate check may run, as a browser sends its preflight
        // without credentials.
        EXPECT_EQ(c.value("auth"), nullptr);
        EXPECT_EQ(c.value("migrate"), nullptr);
    }
}

TEST(Router, PreflightAskingForTheRetryKeyIsAllowedIt) {
    // The list a preflight gets when it does not ask for the retry key; the test expects the extra
    // name appended at the end.
    const std::string base =
        "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
        "Cache-Control, X-Requested-With";
    // The requested names are compared whole, without regard to case and with spaces and tabs
    // around them removed. So idempotency-keys and x-idempotency-key do not count, although both
    // contain the name.
    struct Case {
        const char* method;
        const char* requested;
        bool withKey;
    } cases[] = {
        {"OPTIONS", "content-type, idempotency-key", true},
        {"OPTIONS", "IDEMPOTENCY-KEY", true},
        {"OPTIONS", " authorization ,\tIdempotency-Key\t", true},
        {"OPTIONS", "authorization", false},
        {"OPTIONS", "idempotency-keys, x-idempotency-key", false},
        {"POST", "idempotency-key", false},  // only preflights are widened
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.requested);
        Context c = routes().run(k.method, "/v1/wallet", {{"Access-Control-Request-Headers", k.requested}});
        // However the client spelled it, the answer uses the one spelling Idempotency-Key.
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Headers"), k.withKey ? base + ", Idempotency-Key" : base);
    }
}

TEST(Router, APreflightForDeleteIsAllowedItAndEveryAnswerExposesItsHeaders) {
    // DELETE is absent from the usual list and is added just for a preflight that names it. The
    // path plays no part: /no/such/path gets the same answer as the real DELETE route.
    const std::string base = "POST, OPTIONS, GET, PUT";
    struct Case {
        const char* method;
        const char* target;
        const char* requestedMethod;  // nullptr: no Access-Control-Request-Method
        std::string allowed;
    } cases[] = {
        {"OPTIONS", "/v1/auth/deactivate", "DELETE", base + ", DELETE"},
        {"OPTIONS", "/no/such/path", "DELETE", base + ", DELETE"},
        {"OPTIONS", "/v1/auth/deactivate", "delete", base},  // methods are matched with case
        {"OPTIONS", "/v1/wallet", "PUT", base},
        {"OPTIONS", "/v1/wallet", nullptr, base},
        {"DELETE", "/v1/auth/deactivate", "DELETE", base},  // only preflights are widened
        {"GET", "/v1/wallet/x", nullptr, base},
        {"GET", "/v1/nothing", nullptr, base},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + (k.requestedMethod ? k.requestedMethod : "-"));
        platform::http::Fields h;
        // Left out altogether for nullptr, so a preflight without the header is covered as well.
        if (k.requestedMethod) h.emplace_back("Access-Control-Request-Method", k.requestedMethod);
        Context c = routes().run(k.method, k.target, h);
        EXPECT_EQ(c.responseHeader("Access-Control-Allow-Methods"), k.allowed);
        // Expected on preflights, ordinary answers and 404s alike; without it a browser hides
        // these headers from scripts.
        EXPECT_EQ(c.responseHeader("Access-Control-Expose-Headers"), "X-Request-Id, Content-Disposition, Retry-After");
    }
}

TEST(Router, PathParametersAndQueryValuesAreTextTheServiceCanKeep) {
    // U+FFFD in UTF-8, the replacement character that stands in for bytes that are not valid
    // UTF-8.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* target;
        // Both values pass through the same cleaning. A broken sequence gives one replacement per
        // byte, so the cut-off %E2%82 becomes two, while the valid %C3%A9 before it survives. NUL
        // bytes are dropped, which turns a%00b into ab.
        std::string id, walletId;
    } cases[] = {
        {"/v1/wallet/%FF?walletId=%C3", fffd, fffd},
        {"/v1/wallet/a%00b?walletId=x%00%00y", "ab", "xy"},
        {"/v1/wallet/%C3%A9%E2%82?walletId=%F0%9F%98%80", "\xc3\xa9" + fffd + fffd, "\xf0\x9f\x98\x80"},
        // NULs alone name nothing: the same as an empty value
        {"/v1/wallet/%00?walletId=%00", "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        Context c = routes().run("GET", k.target);
        EXPECT_EQ(c.body(), "Wallet.Get");  // matched on the segment as it came
        // May be empty although the route matched: for %00 the segment held one byte when it was
        // matched and nothing after cleaning.
        EXPECT_EQ(c.param("id"), k.id);
        EXPECT_EQ(c.query("walletId"), k.walletId);
    }
}

TEST(Router, GuardStagesRunOnlyOnTheirRoutes) {
    Context guarded = routes().run("GET", "/v1/wallet/x");
    // value() gives nullptr for a key that no stage has set, so this must hold before the pointer
    // is dereferenced below.
    ASSERT_NE(guarded.value("auth"), nullptr);
    // The cast needs the exact stored type. guard stores a std::string; a plain literal would be
    // kept as const char* and make this throw.
    EXPECT_EQ(std::any_cast<std::string>(*guarded.value("auth")), "guarded");
    Context end = routes().run("PUT", "/v1/subscription/end/x");
    EXPECT_NE(end.value("auth"), nullptr);  // inherited from the parent group
    // The auth group has no guard, so only the route that names it, deactivate, is covered.
    EXPECT_EQ(routes().run("POST", "/v1/auth/login").value("auth"), nullptr);
    EXPECT_NE(routes().run("DELETE", "/v1/auth/deactivate").value("auth"), nullptr);
    EXPECT_NE(routes().run("POST", "/v1/api/migrate").value("migrate"), nullptr);
}

TEST(Router, StageListStopsAtTheFirstEntryThatEnds) {
    Engine e;
    std::vector<std::string> trace;
    // Makes a stage that logs its name and, if ends is true, answers. The log is shared by
    // reference and so has to outlive the engine's use of it; name and ends are copied into each
    // stage.
    auto step = [&trace](std::string name, bool ends) {
        return [&trace, name, ends](Context& c) {
            trace.push_back(name);
            // Answering is what stops the list. There is no separate call to end it, and a stage
            // that returns without answering passes control on.
            if (ends) c.answer(401, "{}");
        };
    };
    e.handle("GET", "/early", {step("a", false)}, "early");  // before use(): no global stage
    e.use(step("global", false));
    // Both groups are made after the first use(), and their routes start with that global stage.
    auto g = e.group("/g", {step("group", false)});
    auto refusing = e.group("/r", {step("refuse", true)});
    g.GET("/x", {step("route", false), step("op", false)}, "op");
    refusing.GET("/x", {step("op", false)}, "op");
    e.noRoute(step("notfound", false));
    e.use(step("late", false));  // heads the not-found list, not the routes above

    auto run = [&](std::string target) {
        // Cleared for each request, so the comparisons below see the stages of one run only.
        trace.clear();
        Request r;
        r.method = "GET";
        r.target = std::move(target);
        Context c = makeContext(std::move(r));
        e.dispatch(c);
        return c;
    };
    run("/g/x");
    EXPECT_EQ(trace, (std::vector<std::string>{"global", "group", "route", "op"}));
    Context refused = run("/r/x");
    // The operation behind the refusing stage is absent, which is what makes a guard's refusal
    // final.
    EXPECT_EQ(trace, (std::vector<std::string>{"global", "refuse"}));
    EXPECT_EQ(refused.status(), 401);
    run("/early");
    EXPECT_EQ(trace, (std::vector<std::string>{"a"}));
    run("/none");
    EXPECT_EQ(trace, (std::vector<std::string>{"global", "late", "notfound"}));
    // Index 1 is /g/x, registered second after /early. Its four stages are global, group, route
    // and op; the later use() has not lengthened it.
    EXPECT_EQ(e.routes()[1].stages, 4u);
}

TEST(Router, SaysWhichListsMayBlock) {
    using platform::http::Blocking;
    // Blocking tells the caller of match whether the chosen list might block. A route says so for
    // itself, and Blocking::may is what it gets when it says nothing.
    Engine e;
    e.use(middleware::CORSMiddleware());
    // The group's own stage is added without a Blocking value and does not turn /v1/fast into a
    // list that may block.
    auto v1 = e.group("/v1", {[](Context&) {}});
    v1.GET("/slow", {[](Context& c) { c.answer(200, "slow"); }}, "slow");
    // Differs from /slow in the last argument alone, so the results for the two paths show its
    // effect.
    v1.GET("/fast", {[](Context& c) { c.answer(200, "fast"); }}, "fast", Blocking::never);
    e.handle("GET", "/ping", {[](Context& c) { c.answer(200, "ping"); }}, "ping", Blocking::never);
    e.noRoute([](Context& c) { c.answer(404, "none"); });

    struct Case {
        const char* method;
        const char* target;
        Blocking blocking;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/ping", Blocking::never, 200},
        {"GET", "/v1/fast", Blocking::never, 200},
        {"GET", "/v1/slow", Blocking::may, 200},
        {"OPTIONS", "/v1/slow", Blocking::never, 204},  // the not-found list
        {"GET", "/v1/none", Blocking::never, 404},
        {"GET", "/v1/slow/", Blocking::never, 301},  // redirects run no stage
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        Request r;
        r.method = k.method;
        r.target = k.target;
        Context c = makeContext(std::move(r));
        // match picks the list, or the redirect, and leaves the choice in the Context. This lets a
        // caller decide where to run it before any stage has started.
        EXPECT_EQ(e.match(c), k.blocking);
        e.dispatch(c);  // runs what match chose
        EXPECT_EQ(c.status(), k.status);
    }

    // A global stage that may block sends the lists registered after it, and
    // the not-found list, to the workers; a not-found handler can do the same.
    auto matched = [](const Engine& engine, const char* target) {
        Request r;
        r.method = "GET";
        r.target = target;
        Context c = makeContext(std::move(r));
        return engine.match(c);
    };
    Engine g;
    g.handle("GET", "/before", {[](Context&) {}}, "before", Blocking::never);
    g.use([](Context&) {}, Blocking::may);
    // Registered as never, yet expected to be may: one blocking stage in a list outweighs what the
    // route says about itself.
    g.handle("GET", "/after", {[](Context&) {}}, "after", Blocking::never);
    EXPECT_EQ(matched(g, "/before"), Blocking::never);
    EXPECT_EQ(matched(g, "/after"), Blocking::may);
    EXPECT_EQ(matched(g, "/none"), Blocking::may);
    Engine n;
    n.noRoute([](Context&) {}, Blocking::may);
    // This engine has no global stage at all, so the value can come only from the noRoute
    // registration.
    EXPECT_EQ(matched(n, "/none"), Blocking::may);
}

TEST(Router, RejectsAmbiguousRegistrations) {
    Engine e;
    e.handle("GET", "/a/:id", {[](Context&) {}}, "one");
    // Method and pattern are both taken. The second handler is refused loudly instead of replacing
    // the first or never being reached.
    EXPECT_THROW(e.handle("GET", "/a/:id", {[](Context&) {}}, "again"), std::logic_error);
    // A route without any handler could not answer, so an empty list is refused at registration.
    EXPECT_THROW(e.handle("PUT", "/a/:id", {}, "nothing"), std::logic_error);
    // The same place in the path may carry another parameter name under another method. It also
    // shows that the refused PUT just before left nothing behind to collide with.
    EXPECT_NO_THROW(e.handle("PUT", "/a/:other", {[](Context&) {}}, "other method"));
    // Within one method a segment has a single parameter name. GET already calls it id here, so a
    // longer path that calls it other is refused.
    EXPECT_THROW(e.handle("GET", "/a/:other/b", {[](Context&) {}}, "renamed"), std::logic_error);
    std::vector<std::string> seen;
    // The callback reports routes added from now on. The ones registered above do not appear in
    // seen.
    e.setOnRoute([&](const platform::http::RouteInfo& r) { seen.push_back(r.method + " " + r.path + " " + r.name); });
    // An empty path in a group stands for the group's prefix itself, with no slash added: /g.
    e.group("/g").DELETE("", {[](Context&) {}}, "del");
    EXPECT_EQ(seen, (std::vector<std::string>{"DELETE /g del"}));
}

TEST(AnswerWriter, WritesOnceWithJsonContentType) {
    Context c = makeContext(Request{});
    c.setHeader("X-A", "1");
    c.setHeader("x-a", "2");  // replaces, whatever the letter case
    // The first answer fixes status, body and headers. The two answers and the header that follow
    // are ignored without an error, so a late stage cannot overwrite a refusal.
    c.answer(400, R"({"error":"EOF"})");
    c.answer(200, "later");
    c.answerEmpty(204);
    c.setHeader("X-Late", "1");
    EXPECT_TRUE(c.ended());
    EXPECT_EQ(c.status(), 400);
    EXPECT_EQ(c.body(), R"({"error":"EOF"})");
    EXPECT_EQ(c.responseHeader("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(c.responseHeader("X-A"), "2");
    // X-A and the content type added by answer: setting x-a replaced the entry instead of adding
    // one.
    EXPECT_EQ(c.responseHeaders().size(), 2u);
    EXPECT_EQ(c.responseHeader("X-Late"), "");
}

TEST(AnswerWriter, KeepsContentTypeAndDropsBodyWhereNoneIsAllowed) {
    Context typed = makeContext(Request{});
    typed.setHeader("Content-Type", "text/plain");
    // The JSON content type is only a default, filled in when the handler has set none.
    typed.answer(200, "x");
    EXPECT_EQ(typed.responseHeader("Content-Type"), "text/plain");
    EXPECT_EQ(typed.responseHeaders().size(), 1u);

    // HTTP allows no body with these statuses, and one sent anyway could be taken for the start of
    // the next answer on the connection. The text given is dropped and the status kept.
    for (int status : {101, 204, 304}) {
        Context c = makeContext(Request{});
        c.answer(status, "{}");
        EXPECT_EQ(c.status(), status);
        EXPECT_EQ(c.body(), "") << status;
    }
    Context empty = makeContext(Request{});
    empty.answerEmpty(204);
    EXPECT_TRUE(empty.ended());
    // With nothing to describe, answerEmpty does not add the default JSON type either.
    EXPECT_EQ(empty.responseHeader("Content-Type"), "");

    Context none = makeContext(Request{});
    EXPECT_FALSE(none.ended());
    // 200 is the starting value and not a sign that anyone has answered; ended() is what tells the
    // two apart.
    EXPECT_EQ(none.status(), 200);
}

TEST(Query, DecodesTheFirstWellFormedValue) {
    struct Case {
        const char* rawQuery;
        const char* key;
        const char* want;
    };
    // Pairs are cut at & or ; and then at the first =, before decoding: x=a=b gives a=b, and
    // a%3D=1 has the key a=. Unlike in a path, + means a space here. Keys are matched with case. A
    // missing key and one without a value both read as an empty string, so a caller cannot tell
    // them apart.
    const std::vector<Case> cases = {
        {"page=2&rpp=10", "rpp", "10"},
        {"page=2;rpp=10", "rpp", "10"},
        {"a=1&a=2", "a", "1"},
        {"a=x%20y+z", "a", "x y z"},
        {"a=%E2%82%AC", "a", "\xE2\x82\xAC"},
        {"a=%zz&a=ok", "a", "ok"},  // bad escape in the value: pair skipped
        {"a=%2&a=ok", "a", "ok"},   // truncated escape
        {"%zz=1&b=2", "b", "2"},    // bad escape in a key does not stop the scan
        {"sort%42y=x", "sortBy", "x"},
        {"a%3D=1", "a=", "1"},
        {"flag&x=1", "flag", ""},
        {"&&x=1&", "x", "1"},
        {"x=a=b", "x", "a=b"},
        {"", "x", ""},
        {"X=1", "x", ""},
    };
    for (const auto& k : cases) {
        Request r;
        // No dispatch is needed: the query is read from the target, whether or not a route matches
        // /p.
        r.target = std::string("/p?") + k.rawQuery;
        Context c = makeContext(std::move(r));
        EXPECT_EQ(c.query(k.key), k.want) << k.rawQuery << " [" << k.key << "]";
    }
}

TEST(Target, SplitsAndDecodesThePath) {
    struct Case {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
    };
    // The cut is made at the first ?, so /a?b?c has the query b?c. The path comes out decoded, the
    // query raw, as its pairs must be separated first. An absolute URL loses scheme and host and
    // has at least the path /. The form host:443 is accepted with an empty path, while a broken or
    // cut-off escape in the path makes the call fail.
    const std::vector<Case> cases = {
        {"/a%20b?x=%20", true, "/a b", "x=%20"},
        {"/a+b", true, "/a+b", ""},
        {"/a?", true, "/a", ""},
        {"/a?b?c", true, "/a", "b?c"},
        {"http://host:1/p/q?x", true, "/p/q", "x"},
        {"http://host", true, "/", ""},
        {"*", true, "*", ""},
        {"host:443", true, "", ""},
        {"/bad%zz", false, "", ""},
        {"/bad%2", false, "", ""},
    };
    for (const auto& k : cases) {
        std::string path, query;
        EXPECT_EQ(platform::http::splitTarget(k.target, path, query), k.ok) << k.target;
        // After a failure the two outputs are not looked at, so callers should not rely on what
        // they hold then.
        if (k.ok) {
            EXPECT_EQ(path, k.path) << k.target;
            EXPECT_EQ(query, k.query) << k.target;
        }
    }
}
