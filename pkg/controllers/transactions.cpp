#include "pkg/controllers/transactions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"

namespace controllers {

void TransactionController::New(platform::http::Context& ctx) const {
    models::NewTransactionBody body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, TransactionService->New(Caller(ctx), body));
}

void TransactionController::GetAll(platform::http::Context& ctx) const {
    const models::Auth caller = Caller(ctx);
    auto filtered = FilteredResponse<models::Transaction>(ctx);
    const std::string walletId = ctx.query("walletId");
    AnswerOutcome(ctx, TransactionService->GetAll(caller, walletId, filtered), filtered);
}

void TransactionController::Edit(platform::http::Context& ctx) const {
    models::TransactionEdit body;
    if (!Bind(ctx, body)) return;
    // The transaction is the one named by the path; the body's id is not used.
    AnswerOutcome(ctx, TransactionService->Edit(Caller(ctx), body, std::string(ctx.param("id"))));
}

void TransactionController::Get(platform::http::Context& ctx) const {
    models::Params params;
    params.Embed = ctx.query("embed");
    AnswerOutcome(ctx, TransactionService->Get(Caller(ctx), std::string(ctx.param("id")), params));
}

TransactionController NewTransactionController(const services::TransactionService& service,
                                               platform::http::RouterGroup& group) {
    const TransactionController c{&service};
    group.POST("", {[c](platform::http::Context& ctx) { c.New(ctx); }}, "controllers.TransactionController.New");
    group.GET("", {[c](platform::http::Context& ctx) { c.GetAll(ctx); }}, "controllers.TransactionController.GetAll");
    group.PUT("/:id", {[c](platform::http::Context& ctx) { c.Edit(ctx); }}, "controllers.TransactionController.Edit");
    group.GET("/:id", {[c](platform::http::Context& ctx) { c.Get(ctx); }}, "controllers.TransactionController.Get");
    return c;
}

}  // namespace controllers
