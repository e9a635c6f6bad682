#include "pkg/controllers/forecast.hpp"

#include <optional>
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/forecast.hpp"

namespace controllers {
namespace {

using platform::clock::Time;

// An RFC 3339 query value the database can hold; `fallback` when absent.
std::optional<Time> instant(const platform::http::Context& ctx, const char* key, const Time& fallback) {
    const std::string text = ctx.query(key);
    if (text.empty()) return fallback;
    auto t = platform::clock::parseRFC3339(text);
    if (!t || !platform::clock::storable(*t)) return std::nullopt;
    return t;
}

}  // namespace

void ForecastController::Get(platform::http::Context& ctx) const {
    const Time now = ForecastService->Clock->now();
    const auto from = instant(ctx, "from", now);
    const auto to = from ? instant(ctx, "to", from->in(platform::clock::Zone::local()).addDate(0, 3, 0)) : std::nullopt;
    const std::string stepText = ctx.query("step");
    std::optional<models::ForecastStep> step;
    if (stepText.empty() || stepText == "day") step = models::ForecastStep::Day;
    else if (stepText == "week") step = models::ForecastStep::Week;
    else if (stepText == "month") step = models::ForecastStep::Month;
    if (!from || !to || !step || *from > *to) return AnswerException(ctx, models::errors::InvalidForecastRange);
    const auto points = services::ForecastBoundaries(*from, *to, *step);
    if (points.size() > services::kMaxForecastPoints) return AnswerException(ctx, models::errors::InvalidForecastRange);
    AnswerOutcome(ctx, ForecastService->Get(Caller(ctx), ctx.query("walletId"), points));
}

ForecastController NewForecastController(const services::ForecastService& service, platform::http::RouterGroup& group) {
    const ForecastController c{&service};
    group.GET("", {[c](platform::http::Context& ctx) { c.Get(ctx); }}, "controllers.ForecastController.Get");
    return c;
}

}  // namespace controllers
