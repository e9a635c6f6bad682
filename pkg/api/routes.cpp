#include "pkg/api/api.hpp"

#include "pkg/controllers/api.hpp"
#include "pkg/services/api.hpp"

namespace api {

// Services and controllers live here for the whole process; handlers hold
// pointers into it.
struct Wiring {
    services::ApiService apiService;
    controllers::ApiController apiController;
};

namespace {
// Operations whose resource is not built yet answer like a missing page.
void notBuilt(platform::http::RouterGroup& g, std::string method, std::string_view rel, std::string name) {
    g.handle(std::move(method), rel, {&NotFound}, std::move(name));
}
}  // namespace

void NotFound(platform::http::Context& ctx) { ctx.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})"); }

std::shared_ptr<Wiring> Routes(platform::http::Engine& engine, platform::pg::Pool& pool) {
    auto v1 = engine.group("/v1");
    auto apiGroup = v1.group("/api");
    auto authGroup = v1.group("/auth");
    auto walletGroup = v1.group("/wallet");
    auto headerGroup = v1.group("/wallet/wallet-header");
    auto transactionGroup = v1.group("/transaction");
    auto transactionTypeGroup = v1.group("/transaction-type");
    auto subscriptionGroup = v1.group("/subscription");
    auto subscriptionTypeGroup = v1.group("/subscription-type");
    engine.noRoute(&NotFound);

    auto wiring = std::make_shared<Wiring>();
    wiring->apiService = services::ApiService{&pool};

    wiring->apiController = controllers::NewApiController(wiring->apiService, apiGroup);
    notBuilt(authGroup, "POST", "/login", "controllers.AuthController.PostLogin");
    notBuilt(authGroup, "POST", "/register", "controllers.AuthController.PostRegister");
    notBuilt(authGroup, "DELETE", "/deactivate", "controllers.AuthController.Delete");
    notBuilt(authGroup, "GET", "/check-token", "controllers.AuthController.CheckToken");
    notBuilt(walletGroup, "POST", "", "controllers.WalletsController.New");
    notBuilt(walletGroup, "GET", "", "controllers.WalletsController.GetAll");
    notBuilt(walletGroup, "PUT", "/:id", "controllers.WalletsController.Edit");
    notBuilt(walletGroup, "GET", "/:id", "controllers.WalletsController.Get");
    notBuilt(headerGroup, "GET", "", "controllers.WalletsHeaderController.Get");
    notBuilt(transactionGroup, "POST", "", "controllers.TransactionController.New");
    notBuilt(transactionGroup, "GET", "", "controllers.TransactionController.GetAll");
    notBuilt(transactionGroup, "PUT", "/:id", "controllers.TransactionController.Edit");
    notBuilt(transactionGroup, "GET", "/:id", "controllers.TransactionController.Get");
    notBuilt(transactionTypeGroup, "POST", "", "controllers.TransactionTypeController.New");
    notBuilt(transactionTypeGroup, "GET", "", "controllers.TransactionTypeController.GetAll");
    notBuilt(subscriptionGroup, "POST", "", "controllers.SubscriptionController.New");
    notBuilt(subscriptionGroup, "PUT", "/:id", "controllers.SubscriptionController.Edit");
    notBuilt(subscriptionGroup, "GET", "/:id", "controllers.SubscriptionController.Get");
    notBuilt(subscriptionGroup, "GET", "", "controllers.SubscriptionController.GetAll");
    auto endGroup = subscriptionGroup.group("/end");
    notBuilt(endGroup, "PUT", "/:id", "controllers.SubscriptionController.End");
    notBuilt(subscriptionTypeGroup, "POST", "", "controllers.SubscriptionTypeController.New");
    notBuilt(subscriptionTypeGroup, "GET", "", "controllers.SubscriptionTypeController.GetAll");
    return wiring;
}

}  // namespace api
