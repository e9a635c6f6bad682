/*
 * Builds the forecast and CSV transfer services with their controllers inside one shared
 * BesideWiring, and gives them three groups under /v1, each behind an Auth stage made from the
 * pool. The services keep a plain pointer to the pool, which must therefore outlive the wiring.
 */
#include "pkg/api/beside.hpp"

#include "pkg/controllers/csvTransfer.hpp"
#include "pkg/controllers/forecast.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/services/csvTransfer.hpp"
#include "pkg/services/forecast.hpp"

namespace api {

struct BesideWiring {
    services::ForecastService forecastService;
    controllers::ForecastController forecastController;
    services::CsvTransferService csvTransferService;
    controllers::CsvTransferController csvTransferController;
};

std::shared_ptr<BesideWiring> BesideRoutes(platform::http::Engine& engine, platform::pg::Pool& pool) {
    auto v1 = engine.group("/v1");
    auto forecastGroup = v1.group("/wallet/forecast", {middleware::Auth(pool)});
    auto exportGroup = v1.group("/transaction/export", {middleware::Auth(pool)});
    auto importGroup = v1.group("/transaction/import", {middleware::Auth(pool)});

    // Allocated before the controllers are made, so the services handed to them already sit at
    // their final address.
    auto wiring = std::make_shared<BesideWiring>();
    wiring->forecastService.Db = &pool;
    wiring->forecastController = controllers::NewForecastController(wiring->forecastService, forecastGroup);
    wiring->csvTransferService.Db = &pool;
    wiring->csvTransferController =
        controllers::NewCsvTransferController(wiring->csvTransferService, exportGroup, importGroup);
    return wiring;
}

}  // namespace api
