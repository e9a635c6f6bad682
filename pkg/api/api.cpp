/*
 * Passes the engine and pool on to Routes and returns its wiring.
 */
#include "pkg/api/api.hpp"

namespace api {

std::shared_ptr<Wiring> Init(platform::http::Engine& engine, platform::pg::Pool& pool) { return Routes(engine, pool); }

}  // namespace api
