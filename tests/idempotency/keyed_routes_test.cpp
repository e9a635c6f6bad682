// Every route that its registration marks as taking an Idempotency-Key
// really runs through the key's checks: found from the service's own route
// table, in-process, with no database behind it, so that the malformed key
// is the first and only thing that can answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/api/api.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/settings/settings.hpp"
#include "support/unreachable.hpp"

namespace {

std::string concrete(std::string path) {
    for (auto at = path.find(':'); at != std::string::npos; at = path.find(':')) {
        const auto end = path.find('/', at);
        path.replace(at, end == std::string::npos ? std::string::npos : end - at, "some-id");
    }
    return path;
}

TEST(KeyedRoutes, EveryRouteRegisteredAsKeyedChecksTheKey) {
    platform::pg::Pool pool(harness::unreachableDatabase());
    const settings::Settings s;
    const api::Services services(pool, s, platform::clock::systemClock(), {});
    platform::http::Engine engine;
    const std::vector<std::string> keyed = api::Routes(engine, services, pool, s, harness::anyCaller());
    ASSERT_FALSE(keyed.empty());

    for (const std::string& name : keyed) {
        const auto& routes = engine.routes();
        const auto route = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.name == name; });
        ASSERT_NE(route, routes.end()) << name << " is not in the route table";
        EXPECT_NE(route->method, "GET") << name;

        platform::http::Request req;
        req.method = route->method;
        req.target = concrete(route->path);
        req.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", "not a key"}};
        req.body = "{}";
        auto ctx = platform::http::makeContext(std::move(req));
        engine.dispatch(ctx);
        EXPECT_EQ(ctx.status(), 400) << name << " " << route->method << " " << route->path << ": " << ctx.body();
        EXPECT_EQ(ctx.body(), R"({"errorCode":"400301","message":"Invalid idempotency key","statusCode":400})") << name;
    }
}

}  // namespace
