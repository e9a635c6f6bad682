#include "pkg/api/api.hpp"

#include "pkg/controllers/api.hpp"
#include "pkg/controllers/auth.hpp"
#include "pkg/controllers/subscriptionTypes.hpp"
#include "pkg/controllers/subscriptions.hpp"
#include "pkg/controllers/transactionTypes.hpp"
#include "pkg/controllers/transactions.hpp"
#include "pkg/controllers/walletHeader.hpp"
#include "pkg/controllers/wallets.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/services/api.hpp"
#include "pkg/services/subscriptionTypes.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/transactionTypes.hpp"
#include "pkg/services/transactions.hpp"
#include "pkg/services/users.hpp"
#include "pkg/services/wallets.hpp"

// Safe retries of the writes.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/services/idempotency.hpp"

namespace api {

// Services and controllers live here for the whole process; handlers hold
// pointers into it.
struct Wiring {
    services::ApiService apiService;
    controllers::ApiController apiController;
    services::UsersService usersService;
    controllers::AuthController authController;
    services::WalletService walletService;
    controllers::WalletsController walletsController;
    services::TransactionTypeService transactionTypeService;
    controllers::TransactionTypeController transactionTypeController;
    services::SubscriptionTypeService subscriptionTypeService;
    controllers::SubscriptionTypeController subscriptionTypeController;
    services::SubscriptionService subscriptionService;
    controllers::SubscriptionController subscriptionController;
    services::TransactionService transactionService;
    controllers::TransactionController transactionController;
    controllers::WalletsHeaderController walletsHeaderController;
    services::IdempotencyService idempotencyService;
};

void NotFound(platform::http::Context& ctx) { ctx.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})"); }

std::shared_ptr<Wiring> Routes(platform::http::Engine& engine, platform::pg::Pool& pool) {
    auto v1 = engine.group("/v1");
    auto apiGroup = v1.group("/api");
    auto authGroup = v1.group("/auth");
    // The writes of these three groups take an Idempotency-Key.
    auto keys = std::make_shared<controllers::IdempotencyController>();
    auto walletGroup = v1.group("/wallet", {controllers::GuardThenKey(middleware::Auth(pool), keys)});
    auto headerGroup = v1.group("/wallet/wallet-header", {middleware::Auth(pool)});
    auto transactionGroup = v1.group("/transaction", {controllers::GuardThenKey(middleware::Auth(pool), keys)});
    auto transactionTypeGroup = v1.group("/transaction-type", {middleware::Auth(pool)});
    auto subscriptionGroup = v1.group("/subscription", {controllers::GuardThenKey(middleware::Auth(pool), keys)});
    auto subscriptionTypeGroup = v1.group("/subscription-type", {middleware::Auth(pool)});
    engine.noRoute(&NotFound);

    auto wiring = std::make_shared<Wiring>();
    wiring->apiService = services::ApiService{&pool};
    wiring->usersService.Db = &pool;
    wiring->walletService.Db = &pool;
    wiring->transactionTypeService.Db = &pool;
    wiring->subscriptionTypeService.Db = &pool;
    wiring->subscriptionService.Db = &pool;
    wiring->transactionService.Db = &pool;
    wiring->transactionService.Ss = &wiring->subscriptionService;
    wiring->walletService.Ss = &wiring->subscriptionService;
    wiring->idempotencyService.Db = &pool;
    *keys = {&wiring->idempotencyService, &wiring->walletService, &wiring->transactionService,
             &wiring->subscriptionService, &engine};

    wiring->apiController = controllers::NewApiController(wiring->apiService, apiGroup);
    wiring->authController = controllers::NewAuthController(wiring->usersService, authGroup);
    wiring->walletsController = controllers::NewWalletsController(wiring->walletService, walletGroup);
    wiring->walletsHeaderController = controllers::NewWalletsHeaderController(wiring->walletService, headerGroup);
    wiring->transactionController = controllers::NewTransactionController(wiring->transactionService, transactionGroup);
    wiring->transactionTypeController =
        controllers::NewTransactionTypeController(wiring->transactionTypeService, transactionTypeGroup);
    wiring->subscriptionController =
        controllers::NewSubscriptionController(wiring->subscriptionService, subscriptionGroup);
    wiring->subscriptionTypeController =
        controllers::NewSubscriptionTypeController(wiring->subscriptionTypeService, subscriptionTypeGroup);
    return wiring;
}

}  // namespace api
