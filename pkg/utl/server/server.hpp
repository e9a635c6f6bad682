#pragma once
// The HTTP engine's start-up: development-mode diagnostics, the health
// route, and serving until the listener fails.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/platform/http/http.hpp"

namespace utl::server {

// The environment variable that selects release mode ("release"); read
// from the real process environment only, before .env is loaded.
inline constexpr const char* kModeVariable = "API_MODE";

struct EngineOptions {
    bool release = false;
    unsigned workers = 0;  // requests that may wait served at once; 0: 64 per processor
    // Registers the operational routes that follow /ping (readiness, the
    // API document), before Start listens, so the route listing shows them last.
    std::function<void(platform::http::Engine&)> moreRoutes;
    // Sees every request (access log, metrics); null: none.
    std::shared_ptr<const platform::http::RequestObserver> observer;
};

// Reads kModeVariable from the environment.
bool ReleaseModeFromEnvironment();

// Creates the engine. In development mode it prints the mode warning now
// and one line per route as routes are registered.
std::unique_ptr<platform::http::Engine> NewEngine(const EngineOptions& opts);

// Raises the soft limit on open descriptors to the hard one; answers the
// limit in force.
size_t RaiseDescriptorLimit();

// The HTTP layer's settings from the environment, in seconds or MiB:
// HTTP_HEADER_TIMEOUT (60), HTTP_BODY_TIMEOUT (60), HTTP_IDLE_TIMEOUT (75),
// HTTP_BODY_BUDGET_MB (256), HTTP_MAX_CONNECTIONS (10000, and never more
// than `descriptorLimit` leaves after the database pool and files). An
// invalid value is noted in the log and the default used. SIGTERM and
// SIGINT stop serving gracefully.
platform::http::ServerOptions ServerSettings(size_t descriptorLimit);

// Registers GET /ping, reads PORT ("4000" when unset or empty), raises the
// descriptor limit and serves on all local addresses with ServerSettings.
// When serving fails it prints "Running on <GetIP()>:<port>" on standard
// error; after a stop signal it prints nothing. Returns the engine.
platform::http::Engine& Start(platform::http::Engine& engine, const EngineOptions& opts);

// The /ping operation: 200 {"message":"pong"}.
void Ping(platform::http::Context& ctx);

}  // namespace utl::server
