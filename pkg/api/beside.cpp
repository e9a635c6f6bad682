#include "pkg/api/beside.hpp"

#include "pkg/controllers/forecast.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/services/forecast.hpp"

namespace api {

struct BesideWiring {
    services::ForecastService forecastService;
    controllers::ForecastController forecastController;
};

std::shared_ptr<BesideWiring> BesideRoutes(platform::http::Engine& engine, platform::pg::Pool& pool) {
    auto v1 = engine.group("/v1");
    auto forecastGroup = v1.group("/wallet/forecast", {middleware::Auth(pool)});

    auto wiring = std::make_shared<BesideWiring>();
    wiring->forecastService.Db = &pool;
    wiring->forecastController = controllers::NewForecastController(wiring->forecastService, forecastGroup);
    return wiring;
}

}  // namespace api
