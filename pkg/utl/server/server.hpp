#pragma once
// The HTTP engine's start-up: development-mode diagnostics, the health
// operation, and serving until the listener fails or a stop signal comes.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/platform/http/http.hpp"
#include "pkg/settings/limits.hpp"
#include "pkg/settings/settings.hpp"

namespace utl::server {

struct EngineOptions {
    size_t poolSize = 0;  // connections the database pool may open
    // Sees every request (access log, metrics); null: none.
    std::shared_ptr<const platform::http::RequestObserver> observer;
    // The minimum rate of bodies and of streamed answers' readers, and the
    // drain delay of a stop.
    settings::Limits limits;
    // Peers whose X-Forwarded-For names the client.
    platform::http::TrustedProxies trustedProxies;
    // Whether a request answered without a byte sent is run once more (see
    // platform::http::ServerOptions::runAgain); null: never.
    std::function<bool(const platform::http::Context&)> runAgain;
};

// Creates the engine. In development mode (not `release`) it prints the
// mode warning now and one line per route as routes are registered.
std::unique_ptr<platform::http::Engine> NewEngine(bool release);

// Raises the soft limit on open descriptors to the hard one; answers the
// limit in force.
size_t RaiseDescriptorLimit();

// The HTTP layer's settings, in seconds or MiB: HTTP_HEADER_TIMEOUT (60),
// HTTP_BODY_TIMEOUT (60), HTTP_IDLE_TIMEOUT (75), HTTP_BODY_BUDGET_MB
// (256), HTTP_MAX_CONNECTIONS (10000, and never more than `descriptorLimit`
// leaves after the database pool of `poolSize` and files). An invalid value
// is noted in the log and the default used. SIGTERM and SIGINT stop serving
// gracefully.
platform::http::ServerOptions ServerSettings(const settings::Settings& s, size_t poolSize, size_t descriptorLimit);

// Takes PORT ("4000" when unset or empty), raises the descriptor limit and
// serves the engine's routes on all local addresses with ServerSettings.
// When serving fails it prints "Running on <first non-loopback IPv4
// address>:<port>" on standard error; after a stop signal it prints
// nothing. Returns the engine.
platform::http::Engine& Start(platform::http::Engine& engine, const EngineOptions& opts, const settings::Settings& s);

// The /ping operation: 200 {"message":"pong"}. A fixed answer that never
// blocks, so it is served on the network thread, never queued behind
// database work.
void Ping(platform::http::Context& ctx);

}  // namespace utl::server
