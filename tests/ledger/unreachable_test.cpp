// With no database to reach, the wallet and catalogue operations answer 503
// rather than a record that was neither stored nor read. The handlers run
// in-process behind a stand-in for the bearer guard, so nothing but the
// operation itself can answer.
#include <gtest/gtest.h>

#include <string>

#include "pkg/controllers/subscriptionTypes.hpp"
#include "pkg/controllers/transactionTypes.hpp"
#include "pkg/controllers/wallets.hpp"
#include "pkg/models/answers.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "support/harness.hpp"

namespace {

TEST(DatabaseUnreachable, OperationsAnswer503) {
    platform::pg::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(harness::freePort());  // nothing listens there
    cfg.dbname = "nothing";
    cfg.sslmode = "disable";
    cfg.connectTimeoutSeconds = 2;
    cfg.acquireTimeout = std::chrono::milliseconds(2000);
    platform::pg::Pool pool(cfg);

    services::WalletService wallets{&pool};
    services::TransactionTypeService transactionTypes{&pool};
    services::SubscriptionTypeService subscriptionTypes{&pool};
    platform::http::Engine engine;
    auto v1 = engine.group("/v1", {[](platform::http::Context& ctx) { ctx.set("auth", models::Auth{"someone"}); }});
    auto walletGroup = v1.group("/wallet");
    auto ttGroup = v1.group("/transaction-type");
    auto stGroup = v1.group("/subscription-type");
    controllers::NewWalletsController(wallets, walletGroup);
    controllers::NewTransactionTypeController(transactionTypes, ttGroup);
    controllers::NewSubscriptionTypeController(subscriptionTypes, stGroup);

    struct Case {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"POST", "/v1/wallet", R"({"name":"x"})"},
        {"GET", "/v1/wallet", ""},
        {"GET", "/v1/wallet?rpp=-1", ""},
        {"PUT", "/v1/wallet/some-id", R"({"name":"x"})"},
        {"GET", "/v1/wallet/some-id", ""},
        {"POST", "/v1/transaction-type", R"({"name":"x","type":"gain"})"},
        {"GET", "/v1/transaction-type", ""},
        {"POST", "/v1/subscription-type", R"({"name":"x","type":"daily"})"},
        {"GET", "/v1/subscription-type", ""},
    };
    for (const auto& c : cases) {
        platform::http::Request req;
        req.method = c.method;
        req.target = c.target;
        req.body = c.body;
        if (*c.body) req.headers = {{"Content-Type", "application/json"}};
        auto ctx = platform::http::makeContext(std::move(req));
        testing::internal::CaptureStderr();
        engine.dispatch(ctx);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx.status(), 503) << c.method << " " << c.target << ": " << ctx.body();
        EXPECT_EQ(ctx.body(), R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})")
            << c.method << " " << c.target;
    }
}

}  // namespace
