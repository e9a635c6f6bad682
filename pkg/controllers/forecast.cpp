/*
 * Reads the forecast's step and range from the query string, refuses what it cannot interpret, and
 * leaves the calculation to the ForecastService.
 */
#include "pkg/controllers/forecast.hpp"

#include <optional>
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/forecast.hpp"

namespace controllers {
namespace {

void get(const services::ForecastService& s, platform::http::Context& ctx) {
    services::ForecastRange range;
    const std::string step = ctx.query("step");
    // Matching is exact: an empty step or "day" keeps the range's default Step, while "Week" or
    // "year" clears known and is refused below.
    bool known = true;
    if (step == "week") range.Step = models::ForecastStep::Week;
    else if (step == "month") range.Step = models::ForecastStep::Month;
    else known = step.empty() || step == "day";
    const QueriedInstant from = QueryInstant(ctx, "from"), to = QueryInstant(ctx, "to");
    if (!known || from.malformed || to.malformed) return AnswerRefusal(ctx, models::errors::InvalidForecastRange);
    // An absent bound stays without an instant and is passed on that way; only a malformed one is
    // refused here.
    range.From = from.instant;
    range.To = to.instant;
    AnswerOutcome(ctx, s.Get(Caller(ctx), ctx.query("walletId"), range));
}

}  // namespace

platform::http::Handler GetForecast(const services::ForecastService& service) {
    return [s = &service](platform::http::Context& ctx) { get(*s, ctx); };
}

}  // namespace controllers
