#include "pkg/controllers/forecast.hpp"

#include <optional>
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/forecast.hpp"

namespace controllers {
namespace {

using platform::clock::Time;

// An RFC 3339 query value the database can hold into `out` (left unset when
// the value is absent); false when the value is malformed.
bool instant(const platform::http::Context& ctx, const char* key, std::optional<Time>& out) {
    const std::string text = ctx.query(key);
    if (text.empty()) return true;
    auto t = platform::clock::parseRFC3339(text);
    if (!t || !platform::clock::storable(*t)) return false;
    out = t;
    return true;
}

void get(const services::ForecastService& s, platform::http::Context& ctx) {
    services::ForecastRange range;
    const std::string step = ctx.query("step");
    bool known = true;
    if (step == "week") range.Step = models::ForecastStep::Week;
    else if (step == "month") range.Step = models::ForecastStep::Month;
    else known = step.empty() || step == "day";
    if (!known || !instant(ctx, "from", range.From) || !instant(ctx, "to", range.To))
        return AnswerRefusal(ctx, models::errors::InvalidForecastRange);
    AnswerOutcome(ctx, s.Get(Caller(ctx), ctx.query("walletId"), range));
}

}  // namespace

void RegisterForecastRoutes(const services::ForecastService& service, platform::http::RouterGroup& group) {
    const services::ForecastService* s = &service;
    group.GET("", {[s](platform::http::Context& ctx) { get(*s, ctx); }}, "controllers.ForecastController.Get");
}

}  // namespace controllers
