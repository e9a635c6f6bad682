#include "pkg/controllers/catalogues.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"
#include "pkg/platform/json/writer.hpp"

namespace controllers {
namespace {

template <class S>
void create(const S& s, platform::http::Context& ctx) {
    typename S::BodyType body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, s.New(body));
}

// A bare array, or null when nothing was read.
template <class S>
void getAll(const S& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    out.finish(s.GetAll(Caller(ctx), ctx.query("embed"), out.emitter()));
}

// Named "controllers.<name>.<operation>".
template <class S>
void registerCatalogue(const S& service, platform::http::RouterGroup& group, const std::string& name) {
    const S* s = &service;
    group.POST("", {[s](platform::http::Context& ctx) { create(*s, ctx); }}, "controllers." + name + ".New");
    group.GET("", {[s](platform::http::Context& ctx) { getAll(*s, ctx); }}, "controllers." + name + ".GetAll");
}

}  // namespace

void RegisterTransactionTypeRoutes(const services::TransactionTypeService& service,
                                   platform::http::RouterGroup& group) {
    registerCatalogue(service, group, "TransactionTypeController");
}

void RegisterSubscriptionTypeRoutes(const services::SubscriptionTypeService& service,
                                    platform::http::RouterGroup& group) {
    registerCatalogue(service, group, "SubscriptionTypeController");
}

}  // namespace controllers
