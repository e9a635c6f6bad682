#include "pkg/utl/server/server.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>

#include "pkg/utl/common/common.hpp"

namespace utl::server {
namespace {

constexpr std::string_view kTag = "[API-debug] ";

void debugLine(bool release, std::string_view text) {
    if (release) return;
    std::string s(kTag);
    s.append(text);
    common::PrintLine(s);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string padRight(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

}  // namespace

bool ReleaseModeFromEnvironment() { return env(kModeVariable) == "release"; }

std::unique_ptr<platform::http::Engine> NewEngine(const EngineOptions& opts) {
    auto engine = std::make_unique<platform::http::Engine>();
    const bool release = opts.release;
    debugLine(release, std::string("[WARNING] Running in development mode. Set ") + kModeVariable +
                           "=release in the environment for production.");
    engine->setOnRoute([release](const platform::http::RouteInfo& r) {
        debugLine(release, padRight(r.method, 7) + padRight(r.path, 28) + " --> " + r.name + " (" +
                               std::to_string(r.stages) + " handlers)");
    });
    return engine;
}

void Ping(platform::http::Context& ctx) { ctx.answer(200, R"({"message":"pong"})"); }

platform::http::Engine& Start(platform::http::Engine& engine, const EngineOptions& opts) {
    // A fixed answer: served on the network thread, never queued behind
    // database work.
    engine.handle("GET", "/ping", {&Ping}, "utl/server.Ping", platform::http::Blocking::never);
    if (opts.moreRoutes) opts.moreRoutes(engine);
    std::string port = env("PORT");
    if (port.empty()) port = "4000";

    platform::http::ServerOptions so;
    so.port = port;
    so.workers = opts.workers;
    so.observer = opts.observer;
    so.onFault = [](const std::string& fault) { common::LogLine(fault); };
    debugLine(opts.release, "Listening and serving HTTP on :" + port);
    const std::string failure = platform::http::serve(engine, so);
    if (!opts.release) common::ErrorLine(std::string(kTag) + "[ERROR] " + failure);
    common::ErrorLine("Running on " + common::GetIP() + ":" + port);
    return engine;
}

}  // namespace utl::server
