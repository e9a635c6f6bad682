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
#include "support/unreachable.hpp"

namespace {

TEST(DatabaseUnreachable, OperationsAnswer503) {
    platform::pg::Pool pool(harness::unreachableDatabase());

    services::WalletService wallets{&pool};
    services::TransactionTypeService transactionTypes{&pool};
    services::SubscriptionTypeService subscriptionTypes{&pool};
    platform::http::Engine engine;
    auto v1 = engine.group("/v1", {harness::anyCaller()});
    auto walletGroup = v1.group("/wallet");
    auto ttGroup = v1.group("/transaction-type");
    auto stGroup = v1.group("/subscription-type");
    controllers::NewWalletsController(wallets, walletGroup);
    controllers::NewTransactionTypeController(transactionTypes, ttGroup);
    controllers::NewSubscriptionTypeController(subscriptionTypes, stGroup);

    harness::expectAll503(engine, {
        {"POST", "/v1/wallet", R"({"name":"x"})"},
        {"GET", "/v1/wallet", ""},
        {"GET", "/v1/wallet?rpp=-1", ""},
        {"PUT", "/v1/wallet/some-id", R"({"name":"x"})"},
        {"GET", "/v1/wallet/some-id", ""},
        {"POST", "/v1/transaction-type", R"({"name":"x","type":"gain"})"},
        {"GET", "/v1/transaction-type", ""},
        {"POST", "/v1/subscription-type", R"({"name":"x","type":"daily"})"},
        {"GET", "/v1/subscription-type", ""},
    });
}

}  // namespace
