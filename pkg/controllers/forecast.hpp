#pragma once
// The forecast route (/v1/wallet/forecast): expected balances over a range.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/forecast.hpp"

namespace controllers {

// Registers the forecast route on the (guarded) forecast group.
void RegisterForecastRoutes(const services::ForecastService& service, platform::http::RouterGroup& group);

}  // namespace controllers
