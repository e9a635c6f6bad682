#pragma once
// GET /v1/wallet/forecast.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/forecast.hpp"

namespace controllers {

struct ForecastController {
    const services::ForecastService* ForecastService = nullptr;

    void Get(platform::http::Context& ctx) const;
};

// Registers the route on the (guarded) forecast group.
ForecastController NewForecastController(const services::ForecastService& service, platform::http::RouterGroup& group);

}  // namespace controllers
