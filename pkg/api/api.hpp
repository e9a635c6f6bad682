#pragma once
// Route setup: the services and controllers of the whole service, created
// once and wired onto the engine's route table.
#include <memory>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace api {

// Everything Routes creates; it must outlive serving.
struct Wiring;

std::shared_ptr<Wiring> Init(platform::http::Engine& engine, platform::pg::Pool& pool);
std::shared_ptr<Wiring> Routes(platform::http::Engine& engine, platform::pg::Pool& pool);

// 404 {"code":"PAGE_NOT_FOUND","message":"Page not found"}.
void NotFound(platform::http::Context& ctx);

}  // namespace api
