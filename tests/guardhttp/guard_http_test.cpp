// The bearer guard in a served stage list whose handler answers through the
// raw request context: whatever way the answer goes out (a whole body, an
// empty one, a stream, or nothing at all), the account lookup that travels
// with the request's database work decides first, so a deactivated
// account's token answers 401 instead of what the handler meant to send.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <variant>

#include "pkg/middleware/auth.hpp"
#include "pkg/migrate/migrate.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/platform/pg/url.hpp"
#include "pkg/services/users.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using platform::http::Context;

namespace {

constexpr const char* kSecret = "guard-http-secret";
constexpr const char* kInvalid = R"({"errorCode":"401001","message":"Invalid token","statusCode":401})";

// The service's guard over four routes that answer without the respond
// layer, served on an ephemeral loopback port.
class GuardOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DATABASE();
        url_ = harness::createDatabase("guardhttp");
        auto cfg = platform::pg::parseDatabaseURL(url_);
        ASSERT_TRUE(std::holds_alternative<platform::pg::Config>(cfg));
        pool_.emplace(std::get<platform::pg::Config>(cfg));
        ASSERT_FALSE(migrate::CreateTableUsers(*pool_));
        // A write that reads like a read: a SELECT of a function that inserts.
        harness::querySql(url_,
                          "CREATE TABLE calls (n int); CREATE FUNCTION record_call() RETURNS int LANGUAGE sql AS "
                          "$$ INSERT INTO calls VALUES (1) RETURNING n $$");
        users_.emplace(*pool_, kSecret, platform::clock::systemClock());

        const auto guard = middleware::Auth(*users_);
        engine_.handle("GET", "/answer", {guard, [](Context& c) { c.answer(200, R"({"ok":true})"); }}, "answer");
        engine_.handle("GET", "/empty", {guard, [](Context& c) { c.answerEmpty(204); }}, "empty");
        engine_.handle("GET", "/stream",
                       {guard,
                        [](Context& c) {
                            c.setHeader("Content-Type", "text/plain");
                            if (c.beginStream(200)) static_cast<void>(c.write("streamed") && c.endStream());
                        }},
                       "stream");
        engine_.handle("GET", "/silent", {guard, [](Context&) {}}, "silent");
        engine_.handle("GET", "/call",
                       {guard,
                        [this](Context& c) {
                            auto o = pool_->exec(platform::pg::Statement{"SELECT record_call()"});
                            if (!o.error) c.answer(200, R"({"ok":true})");
                        }},
                       "call");

        platform::http::ServerOptions opts;
        opts.port = "0";
        opts.ioThreads = 1;
        std::promise<int> ready;
        auto listening = ready.get_future();
        opts.onListening = [&ready](const std::string& addr) {
            ready.set_value(std::stoi(addr.substr(addr.rfind(':') + 1)));
        };
        server_ = std::jthread([this, opts](std::stop_token st) mutable {
            opts.stop = st;
            static_cast<void>(platform::http::serve(engine_, opts));
        });
        ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
        port_ = listening.get();
    }

    void TearDown() override {
        server_.request_stop();
        if (server_.joinable()) server_.join();
    }

    // A signed, unexpired token of a stored account in the given state.
    std::string tokenOf(const std::string& id, bool active) {
        harness::querySql(url_,
                          "INSERT INTO users (id, is_active, username, password, email)"
                          " VALUES ('" +
                              id + "', " + (active ? "true" : "false") + ", 'u" + id.substr(0, 8) + "', 'x', '" +
                              id.substr(0, 8) + "@example.org')");
        return *platform::jwt::createToken(id, false, kSecret, platform::clock::systemClock().now().unix);
    }

    harness::HttpResponse get(const std::string& path, const std::string& token) {
        return harness::http(port_, "GET", path, "", {{"Authorization", "Bearer " + token}});
    }

    std::string url_;
    std::optional<platform::pg::Pool> pool_;
    std::optional<services::UsersService> users_;
    platform::http::Engine engine_;
    std::jthread server_;
    int port_ = 0;
};

TEST_F(GuardOverHttp, EveryWayOfAnsweringWaitsForTheAccountLookup) {
    const std::string active = tokenOf("6a1f0c2e-1b2c-4d3e-8f40-5a6b7c8d9e01", true);
    const std::string inactive = tokenOf("7b2e1d3f-2c3d-4e4f-9051-6b7c8d9e0f12", false);
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/answer", 200, R"({"ok":true})"}, {"/empty", 204, ""}, {"/stream", 200, "streamed"}, {"/silent", 200, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto admitted = get(c.path, active);
        EXPECT_EQ(admitted.status, c.status);
        EXPECT_EQ(admitted.body, c.body);

        const auto refused = get(c.path, inactive);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, kInvalid);
        // The handler's own headers do not leak into the refusal.
        EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
    }
}

// A statement not built as a read waits for the account lookup, whatever
// its text: a deactivated account's call of a writing function writes
// nothing.
TEST_F(GuardOverHttp, AWriteThatReadsLikeASelectWaitsForTheLookup) {
    const std::string active = tokenOf("8c3f2e40-3d4e-4f50-a162-7c8d9e0f1a23", true);
    const std::string inactive = tokenOf("9d403f51-4e5f-4061-b273-8d9e0f1a2b34", false);
    const auto refused = get("/call", inactive);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kInvalid);
    EXPECT_EQ(harness::querySql(url_, "SELECT count(*) FROM calls").at(0, 0), "0");
    EXPECT_EQ(get("/call", active).status, 200);
    EXPECT_EQ(harness::querySql(url_, "SELECT count(*) FROM calls").at(0, 0), "1");
}

}  // namespace
