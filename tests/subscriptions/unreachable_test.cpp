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
#include "support/unreachable.hpp"

TEST(DatabaseUnreachable, SubscriptionTransactionAndHeaderOperationsAnswer503) {
    platform::pg::Pool pool(harness::unreachableDatabase());

    services::SubscriptionService subscriptions{&pool};
    services::TransactionService transactions{&pool, &subscriptions};
    services::WalletService wallets{&pool, &subscriptions};
    platform::http::Engine engine;
    auto v1 = engine.group("/v1", {harness::anyCaller()});
    auto subGroup = v1.group("/subscription");
    auto txGroup = v1.group("/transaction");
    auto headerGroup = v1.group("/wallet/wallet-header");
    controllers::NewSubscriptionController(subscriptions, subGroup);
    controllers::NewTransactionController(transactions, txGroup);
    controllers::NewWalletsHeaderController(wallets, headerGroup);

    harness::expectAll503(engine, {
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
    });
}
