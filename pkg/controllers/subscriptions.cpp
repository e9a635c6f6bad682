#include "pkg/controllers/subscriptions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

void create(const services::SubscriptionService& s, platform::http::Context& ctx) {
    models::NewSubscriptionBody body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, s.New(Caller(ctx), body));
}

void edit(const services::SubscriptionService& s, platform::http::Context& ctx) {
    models::SubscriptionEdit body;
    if (!Bind(ctx, body)) return;
    // The subscription is the one named by the path; the body's id is not used.
    AnswerOutcome(ctx, s.Edit(Caller(ctx), body, std::string(ctx.param("id"))));
}

void get(const services::SubscriptionService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

void getAll(const services::SubscriptionService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    out.finish(s.GetAll(Caller(ctx), ctx.query("walletId"), ReadParams(ctx), out.emitter()));
}

void end(const services::SubscriptionService& s, platform::http::Context& ctx) {
    models::SubscriptionEnd body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, s.End(Caller(ctx), std::string(ctx.param("id"))));
}

}  // namespace

void RegisterSubscriptionRoutes(const services::SubscriptionService& service, platform::http::RouterGroup& group) {
    const services::SubscriptionService* s = &service;
    group.POST("", {[s](platform::http::Context& ctx) { create(*s, ctx); }}, "controllers.SubscriptionController.New");
    group.PUT("/:id", {[s](platform::http::Context& ctx) { edit(*s, ctx); }},
              "controllers.SubscriptionController.Edit");
    group.GET("/:id", {[s](platform::http::Context& ctx) { get(*s, ctx); }}, "controllers.SubscriptionController.Get");
    group.GET("", {[s](platform::http::Context& ctx) { getAll(*s, ctx); }},
              "controllers.SubscriptionController.GetAll");
    auto endGroup = group.group("/end");
    endGroup.PUT("/:id", {[s](platform::http::Context& ctx) { end(*s, ctx); }},
                 "controllers.SubscriptionController.End");
}

}  // namespace controllers
