// With no database to reach, the subscription, transaction and header
// operations answer 503 rather than a record that was neither stored nor
// read. The handlers run in-process behind a stand-in for the bearer guard,
// so nothing but the operation itself can answer.
#include <gtest/gtest.h>

#include <string>

#include "pkg/controllers/subscriptions.hpp"
#include "pkg/controllers/transactions.hpp"
#include "pkg/controllers/walletHeader.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "support/harness.hpp"

TEST(DatabaseUnreachable, SubscriptionTransactionAndHeaderOperationsAnswer503) {
    platform::pg::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(harness::freePort());  // nothing listens there
    cfg.dbname = "nothing";
    cfg.sslmode = "disable";
    cfg.connectTimeoutSeconds = 2;
    cfg.acquireTimeout = std::chrono::milliseconds(2000);
    platform::pg::Pool pool(cfg);

    services::SubscriptionService subscriptions{&pool};
    services::TransactionService transactions{&pool, &subscriptions};
    services::WalletService wallets{&pool, &subscriptions};
    platform::http::Engine engine;
    auto v1 = engine.group("/v1", {[](platform::http::Context& ctx) { ctx.set("auth", models::Auth{"someone"}); }});
    auto subGroup = v1.group("/subscription");
    auto txGroup = v1.group("/transaction");
    auto headerGroup = v1.group("/wallet/wallet-header");
    controllers::NewSubscriptionController(subscriptions, subGroup);
    controllers::NewTransactionController(transactions, txGroup);
    controllers::NewWalletsHeaderController(wallets, headerGroup);

    struct Case {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"POST", "/v1/subscription", R"({"walletId":"w","amount":"1"})"},
        {"PUT", "/v1/subscription/some-id", R"({"description":"x"})"},
        {"GET", "/v1/subscription/some-id", ""},
        {"GET", "/v1/subscription?walletId=w", ""},
        {"PUT", "/v1/subscription/end/some-id", "{}"},
        {"POST", "/v1/transaction", R"({"walletId":"w","amount":"1"})"},
        {"GET", "/v1/transaction", ""},
        {"PUT", "/v1/transaction/some-id", R"({"description":"x"})"},
        {"GET", "/v1/transaction/some-id?embed=Wallet", ""},
        {"GET", "/v1/wallet/wallet-header", ""},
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
