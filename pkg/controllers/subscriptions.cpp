#include "pkg/controllers/subscriptions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"

namespace controllers {

void SubscriptionController::New(platform::http::Context& ctx) const {
    models::NewSubscriptionBody body;
    if (!Bind(ctx, body)) return;
    auto [sub, ex] = SubscriptionService->New(Caller(ctx), body);
    if (ex.refused()) return AnswerException(ctx, ex);
    Answer(ctx, 200, sub);
}

void SubscriptionController::Edit(platform::http::Context& ctx) const {
    models::SubscriptionEdit body;
    if (!Bind(ctx, body)) return;
    // The subscription is the one named by the path; the body's id is not used.
    auto [sub, ex] = SubscriptionService->Edit(Caller(ctx), body, std::string(ctx.param("id")));
    if (ex.refused()) return AnswerException(ctx, ex);
    Answer(ctx, 200, sub);
}

void SubscriptionController::Get(platform::http::Context& ctx) const {
    models::Params params;
    params.Embed = ctx.query("embed");
    auto [sub, ex] = SubscriptionService->Get(Caller(ctx), std::string(ctx.param("id")), params);
    if (ex.refused()) return AnswerException(ctx, ex);
    Answer(ctx, 200, sub);
}

void SubscriptionController::GetAll(platform::http::Context& ctx) const {
    const models::Auth caller = Caller(ctx);
    auto filtered = FilteredResponse<models::Subscription>(ctx);
    const std::string walletId = ctx.query("walletId");
    if (auto ex = SubscriptionService->GetAll(caller, walletId, filtered); ex.refused())
        return AnswerException(ctx, ex);
    Answer(ctx, 200, filtered);
}

void SubscriptionController::End(platform::http::Context& ctx) const {
    models::SubscriptionEnd body;
    if (!Bind(ctx, body)) return;
    auto [sub, ex] = SubscriptionService->End(Caller(ctx), std::string(ctx.param("id")));
    if (ex.refused()) return AnswerException(ctx, ex);
    Answer(ctx, 200, sub);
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
