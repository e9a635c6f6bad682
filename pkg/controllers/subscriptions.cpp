#include "pkg/controllers/subscriptions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"

namespace controllers {

void SubscriptionController::New(platform::http::Context& ctx) const {
    models::NewSubscriptionBody body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, SubscriptionService->New(Caller(ctx), body));
}

void SubscriptionController::Edit(platform::http::Context& ctx) const {
    models::SubscriptionEdit body;
    if (!Bind(ctx, body)) return;
    // The subscription is the one named by the path; the body's id is not used.
    AnswerOutcome(ctx, SubscriptionService->Edit(Caller(ctx), body, std::string(ctx.param("id"))));
}

void SubscriptionController::Get(platform::http::Context& ctx) const {
    models::Params params;
    params.Embed = ctx.query("embed");
    AnswerOutcome(ctx, SubscriptionService->Get(Caller(ctx), std::string(ctx.param("id")), params));
}

void SubscriptionController::GetAll(platform::http::Context& ctx) const {
    const models::Auth caller = Caller(ctx);
    auto filtered = FilteredResponse<models::Subscription>(ctx);
    const std::string walletId = ctx.query("walletId");
    AnswerOutcome(ctx, SubscriptionService->GetAll(caller, walletId, filtered), filtered);
}

void SubscriptionController::End(platform::http::Context& ctx) const {
    models::SubscriptionEnd body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, SubscriptionService->End(Caller(ctx), std::string(ctx.param("id"))));
}

SubscriptionController NewSubscriptionController(const services::SubscriptionService& service,
                                                 platform::http::RouterGroup& group) {
    const SubscriptionController c{&service};
    group.POST("", {[c](platform::http::Context& ctx) { c.New(ctx); }}, "controllers.SubscriptionController.New");
    group.PUT("/:id", {[c](platform::http::Context& ctx) { c.Edit(ctx); }}, "controllers.SubscriptionController.Edit");
    group.GET("/:id", {[c](platform::http::Context& ctx) { c.Get(ctx); }}, "controllers.SubscriptionController.Get");
    group.GET("", {[c](platform::http::Context& ctx) { c.GetAll(ctx); }}, "controllers.SubscriptionController.GetAll");
    auto end = group.group("/end");
    end.PUT("/:id", {[c](platform::http::Context& ctx) { c.End(ctx); }}, "controllers.SubscriptionController.End");
    return c;
}

}  // namespace controllers
