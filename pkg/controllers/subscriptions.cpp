/*
 * Connects the subscription routes to the subscription service. Writes decode their body through
 * Computed and return a StoredAnswer, leaving the sending to whoever runs them, while reads answer
 * the context themselves. The functions at the end bind a service to each operation, holding only
 * its address.
 */
#include "pkg/controllers/subscriptions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

services::StoredAnswer create(const services::SubscriptionService& s, const platform::http::Context& ctx,
                              services::Handover* within) {
    // The service runs only once the body has decoded; a bind error returns 400 with `within`
    // untouched.
    return Computed<models::NewSubscriptionBody>(
        ctx, [&](models::NewSubscriptionBody& body) { return s.New(Caller(ctx), body, within); });
}

services::StoredAnswer edit(const services::SubscriptionService& s, const platform::http::Context& ctx,
                            services::Handover* within) {
    return Computed<models::SubscriptionEdit>(ctx, [&](models::SubscriptionEdit& body) {
        // The subscription is the one named by the path; the body's id is not used.
        return s.Edit(Caller(ctx), body, std::string(ctx.param("id")), within);
    });
}

// The id comes from the path and `embed` goes to the service as the query gave it.
void get(const services::SubscriptionService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

void getAll(const services::SubscriptionService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    // GetAll runs first, as finish's argument, so its pieces have already passed through `out`
    // when finish looks at what is left to answer.
    out.finish(s.GetAll(Caller(ctx), ctx.query("walletId"), ReadParams(ctx), out.emitter()));
}

services::StoredAnswer end(const services::SubscriptionService& s, const platform::http::Context& ctx,
                           services::Handover* within) {
    // The decoded body isn't used, yet it must still bind: one that doesn't gives 400 and ends
    // nothing.
    return Computed<models::SubscriptionEnd>(
        ctx, [&](models::SubscriptionEnd&) { return s.End(Caller(ctx), std::string(ctx.param("id")), within); });
}

}  // namespace

KeyedWrite NewSubscription(const services::SubscriptionService& service) {
    // `within` may be null here, and is passed on unchanged so that the service can tell a write
    // that commits itself from one that joins the stored answer.
    return [s = &service](const auto& ctx, auto* within) { return create(*s, ctx, within); };
}

KeyedWrite EditSubscription(const services::SubscriptionService& service) {
    return [s = &service](const auto& ctx, auto* within) { return edit(*s, ctx, within); };
}

platform::http::Handler GetSubscription(const services::SubscriptionService& service) {
    return [s = &service](platform::http::Context& ctx) { get(*s, ctx); };
}

platform::http::Handler ListSubscriptions(const services::SubscriptionService& service) {
    return [s = &service](platform::http::Context& ctx) { getAll(*s, ctx); };
}

KeyedWrite EndSubscription(const services::SubscriptionService& service) {
    return [s = &service](const auto& ctx, auto* within) { return end(*s, ctx, within); };
}

}  // namespace controllers
