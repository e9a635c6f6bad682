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
    bool known = true;
    if (step == "week") range.Step = models::ForecastStep::Week;
    else if (step == "month") range.Step = models::ForecastStep::Month;
    else known = step.empty() || step == "day";
    if (!known || !QueryInstant(ctx, "from", range.From) || !QueryInstant(ctx, "to", range.To))
        return AnswerRefusal(ctx, models::errors::InvalidForecastRange);
    AnswerOutcome(ctx, s.Get(Caller(ctx), ctx.query("walletId"), range));
}

}  // namespace

platform::http::Handler GetForecast(const services::ForecastService& service) {
    return [s = &service](platform::http::Context& ctx) { get(*s, ctx); };
}

}  // namespace controllers
