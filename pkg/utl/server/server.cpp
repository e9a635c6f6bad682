#include "pkg/utl/server/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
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

// A positive whole number from the environment; `fallback` when the
// variable is unset or empty, and also (noted in the log) when it is not
// such a number.
unsigned long positive(const char* name, unsigned long fallback) {
    const std::string text = env(name);
    if (text.empty()) return fallback;
    if (text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long v = std::stoul(text);
        if (v > 0) return v;
    }
    common::CheckError(std::string(name) + ": not a positive whole number: " + text + "; using " +
                       std::to_string(fallback));
    return fallback;
}

// Descriptors kept free of client connections: the database pool (its
// size, as DB_POOL_SIZE or ten per processor) plus the listener, the log
// and whatever else the process opens.
size_t reservedDescriptors() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return positive("DB_POOL_SIZE", 10ul * cores) + 64;
}

}  // namespace

size_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit want = lim;
        want.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
    // An unlimited hard limit is not taken literally by the kernel.
    return lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
}

platform::http::ServerOptions ServerSettings(size_t descriptorLimit) {
    using std::chrono::seconds;
    platform::http::ServerOptions so;
    so.headerTimeout = seconds(positive("HTTP_HEADER_TIMEOUT", 60));
    so.bodyTimeout = seconds(positive("HTTP_BODY_TIMEOUT", 60));
    so.idleTimeout = seconds(positive("HTTP_IDLE_TIMEOUT", 75));
    so.bodyBudget = size_t{positive("HTTP_BODY_BUDGET_MB", 256)} << 20;
    const size_t reserved = reservedDescriptors();
    const size_t room = descriptorLimit > reserved + 16 ? descriptorLimit - reserved : 16;
    so.maxConnections = std::min<size_t>(positive("HTTP_MAX_CONNECTIONS", std::min<size_t>(10000, room)), room);
    so.stopOnSignals = true;
    return so;
}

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

    platform::http::ServerOptions so = ServerSettings(RaiseDescriptorLimit());
    so.port = port;
    so.workers = opts.workers;
    so.observer = opts.observer;
    so.onFault = [](const std::string& fault) { common::LogLine(fault); };
    debugLine(opts.release, "Listening and serving HTTP on :" + port);
    const std::string failure = platform::http::serve(engine, so);
    if (failure.empty()) return engine;  // stopped by a signal, requests in flight answered
    if (!opts.release) common::ErrorLine(std::string(kTag) + "[ERROR] " + failure);
    common::ErrorLine("Running on " + common::GetIP() + ":" + port);
    return engine;
}

}  // namespace utl::server
