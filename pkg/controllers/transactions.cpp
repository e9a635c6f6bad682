#include "pkg/controllers/transactions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

void create(const services::TransactionService& s, platform::http::Context& ctx) {
    models::NewTransactionBody body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, s.New(Caller(ctx), body));
}

void getAll(const services::TransactionService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    out.finish(s.GetAll(Caller(ctx), ctx.query("walletId"), ReadParams(ctx), out.emitter()));
}

void edit(const services::TransactionService& s, platform::http::Context& ctx) {
    models::TransactionEdit body;
    if (!Bind(ctx, body)) return;
    // The transaction is the one named by the path; the body's id is not used.
    AnswerOutcome(ctx, s.Edit(Caller(ctx), body, std::string(ctx.param("id"))));
}

void get(const services::TransactionService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

}  // namespace

void RegisterTransactionRoutes(const services::TransactionService& service, platform::http::RouterGroup& group) {
    const services::TransactionService* s = &service;
    group.POST("", {[s](platform::http::Context& ctx) { create(*s, ctx); }}, "controllers.TransactionController.New");
    group.GET("", {[s](platform::http::Context& ctx) { getAll(*s, ctx); }}, "controllers.TransactionController.GetAll");
    group.PUT("/:id", {[s](platform::http::Context& ctx) { edit(*s, ctx); }}, "controllers.TransactionController.Edit");
    group.GET("/:id", {[s](platform::http::Context& ctx) { get(*s, ctx); }}, "controllers.TransactionController.Get");
}

}  // namespace controllers
