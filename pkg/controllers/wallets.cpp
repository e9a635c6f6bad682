#include "pkg/controllers/wallets.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

void create(const services::WalletService& s, platform::http::Context& ctx) {
    models::NewWalletBody body;
    if (!Bind(ctx, body)) return;
    // A wallet always belongs to whoever creates it, whatever the body says.
    body.UserID = Caller(ctx).Id;
    AnswerOutcome(ctx, s.New(body));
}

void getAll(const services::WalletService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    out.finish(s.GetAll(Caller(ctx), ReadParams(ctx), out.emitter()));
}

void edit(const services::WalletService& s, platform::http::Context& ctx) {
    models::WalletEdit body;
    if (!Bind(ctx, body)) return;
    // The wallet is the one named by the path; the body's id is not used.
    AnswerOutcome(ctx, s.Edit(Caller(ctx), body, std::string(ctx.param("id"))));
}

void get(const services::WalletService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

}  // namespace

void RegisterWalletRoutes(const services::WalletService& service, platform::http::RouterGroup& group) {
    const services::WalletService* s = &service;
    group.POST("", {[s](platform::http::Context& ctx) { create(*s, ctx); }}, "controllers.WalletsController.New");
    group.GET("", {[s](platform::http::Context& ctx) { getAll(*s, ctx); }}, "controllers.WalletsController.GetAll");
    group.PUT("/:id", {[s](platform::http::Context& ctx) { edit(*s, ctx); }}, "controllers.WalletsController.Edit");
    group.GET("/:id", {[s](platform::http::Context& ctx) { get(*s, ctx); }}, "controllers.WalletsController.Get");
}

}  // namespace controllers
