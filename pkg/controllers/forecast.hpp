#pragma once
// The forecast route (/v1/wallet/forecast): expected balances over a range.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/forecast.hpp"

namespace controllers {

// The operation of the forecast route, which runs behind the bearer guard.
// `service` must outlive serving.
platform::http::Handler GetForecast(const services::ForecastService& service);

}  // namespace controllers
