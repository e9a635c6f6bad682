#pragma once
// The HTTP engine's start-up: development-mode diagnostics, the health
// route, and serving until the listener fails.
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
    unsigned workers = 0;  // handler threads; 0: ten per processor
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

// Registers GET /ping, reads PORT ("4000" when unset or empty) and serves
// on all local addresses until serving fails; then prints
// "Running on <GetIP()>:<port>" on standard error and returns the engine.
platform::http::Engine& Start(platform::http::Engine& engine, const EngineOptions& opts);

// The /ping operation: 200 {"message":"pong"}.
void Ping(platform::http::Context& ctx);

}  // namespace utl::server
