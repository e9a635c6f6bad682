#include "pkg/controllers/wallets.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"

namespace controllers {

void WalletsController::New(platform::http::Context& ctx) const {
    models::NewWalletBody body;
    if (!Bind(ctx, body)) return;
    // A wallet always belongs to whoever creates it, whatever the body says.
    body.UserID = Caller(ctx).Id;
    AnswerOutcome(ctx, WalletService->New(body));
}

void WalletsController::GetAll(platform::http::Context& ctx) const {
    const models::Auth caller = Caller(ctx);
    auto filtered = FilteredResponse<models::Wallet>(ctx);
    AnswerOutcome(ctx, WalletService->GetAll(caller, filtered), filtered);
}

void WalletsController::Edit(platform::http::Context& ctx) const {
    models::WalletEdit body;
    if (!Bind(ctx, body)) return;
    // The wallet is the one named by the path; the body's id is not used.
    const std::string id(ctx.param("id"));
    AnswerOutcome(ctx, WalletService->Edit(Caller(ctx), body, id));
}

void WalletsController::Get(platform::http::Context& ctx) const {
    const std::string id(ctx.param("id"));
    models::Params params;
    params.Embed = ctx.query("embed");
    AnswerOutcome(ctx, WalletService->Get(Caller(ctx), id, params));
}

WalletsController NewWalletsController(const services::WalletService& service, platform::http::RouterGroup& group) {
    const WalletsController c{&service};
    group.POST("", {[c](platform::http::Context& ctx) { c.New(ctx); }}, "controllers.WalletsController.New");
    group.GET("", {[c](platform::http::Context& ctx) { c.GetAll(ctx); }}, "controllers.WalletsController.GetAll");
    group.PUT("/:id", {[c](platform::http::Context& ctx) { c.Edit(ctx); }}, "controllers.WalletsController.Edit");
    group.GET("/:id", {[c](platform::http::Context& ctx) { c.Get(ctx); }}, "controllers.WalletsController.Get");
    return c;
}

}  // namespace controllers
