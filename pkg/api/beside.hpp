#pragma once
// The routes beside the service proper (forecast, CSV export and import):
// registered after /ping, so the route listing shows them after the
// service's own routes; their static segments win over the `:id` routes
// next to them, as wallet-header's does.
#include <memory>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace api {

// Everything BesideRoutes creates; it must outlive serving.
struct BesideWiring;
std::shared_ptr<BesideWiring> BesideRoutes(platform::http::Engine& engine, platform::pg::Pool& pool);

}  // namespace api
