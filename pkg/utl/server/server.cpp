#include "pkg/utl/server/server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pkg/platform/log/log.hpp"

namespace utl::server {
namespace {

constexpr std::string_view kTag = "[API-debug] ";

void debugLine(bool release, std::string_view text) {
    if (release) return;
    std::string s(kTag);
    s.append(text);
    platform::log::PrintLine(s);
}

std::string padRight(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// A positive whole number from a setting's text; `fallback` when the
// variable is unset or empty, and also (noted in the log) when it is not
// such a number.
unsigned long positive(const char* name, const std::string& text, unsigned long fallback) {
    if (text.empty()) return fallback;
    if (text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long v = std::stoul(text);
        if (v > 0) return v;
    }
    platform::log::LogError(std::string(name) + ": not a positive whole number: " + text + "; using " +
                            std::to_string(fallback));
    return fallback;
}

// Descriptors kept free of client connections: the database pool (two per
// connection: its socket and the duplicate the event loop watches) plus the
// listener, the log and whatever else the process opens.
size_t reservedDescriptors(size_t poolSize) { return 2 * poolSize + 64; }

// The first non-loopback IPv4 interface address, "" when there is none.
// Exits the process with status 1 (after "Oops: <error>") when the host's
// addresses cannot be listed.
std::string hostAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        platform::log::ErrorLine(std::string("Oops: ") + std::strerror(errno));
        std::exit(1);
    }
    std::string found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const uint32_t host = ntohl(in->sin_addr.s_addr);
        if ((host >> 24) == 127) continue;  // the whole loopback network
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
            found = buf;
            break;
        }
    }
    freeifaddrs(list);
    return found;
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

platform::http::ServerOptions ServerSettings(const settings::Settings& s, size_t poolSize, size_t descriptorLimit) {
    using std::chrono::seconds;
    platform::http::ServerOptions so;
    so.headerTimeout = seconds(positive("HTTP_HEADER_TIMEOUT", s.httpHeaderTimeout, 60));
    so.bodyTimeout = seconds(positive("HTTP_BODY_TIMEOUT", s.httpBodyTimeout, 60));
    so.idleTimeout = seconds(positive("HTTP_IDLE_TIMEOUT", s.httpIdleTimeout, 75));
    so.bodyBudget = size_t{positive("HTTP_BODY_BUDGET_MB", s.httpBodyBudgetMB, 256)} << 20;
    const size_t reserved = reservedDescriptors(poolSize);
    const size_t room = descriptorLimit > reserved + 16 ? descriptorLimit - reserved : 16;
    so.maxConnections =
        std::min<size_t>(positive("HTTP_MAX_CONNECTIONS", s.httpMaxConnections, std::min<size_t>(10000, room)), room);
    so.stopOnSignals = true;
    return so;
}

std::unique_ptr<platform::http::Engine> NewEngine(bool release) {
    auto engine = std::make_unique<platform::http::Engine>();
    debugLine(release, std::string("[WARNING] Running in development mode. Set ") + settings::kModeVariable +
                           "=release in the environment for production.");
    engine->setOnRoute([release](const platform::http::RouteInfo& r) {
        debugLine(release, padRight(r.method, 7) + padRight(r.path, 28) + " --> " + r.name + " (" +
                               std::to_string(r.stages) + " handlers)");
    });
    return engine;
}

void Ping(platform::http::Context& ctx) { ctx.answer(200, R"({"message":"pong"})"); }

platform::http::Engine& Start(platform::http::Engine& engine, const EngineOptions& opts, const settings::Settings& s) {
    const std::string port = s.port.empty() ? "4000" : s.port;

    platform::http::ServerOptions so = ServerSettings(s, opts.poolSize, RaiseDescriptorLimit());
    so.port = port;
    so.observer = opts.observer;
    so.bodyMinRate = opts.limits.bodyMinRate;
    // One minimum rate for both directions: a body's sender and a streamed answer's reader.
    so.streamMinRate = opts.limits.bodyMinRate;
    so.drainDelay = opts.limits.drainDelay;
    so.trustedProxies = opts.trustedProxies;
    so.runAgain = opts.runAgain;
    so.onFault = [](const std::string& fault) { platform::log::LogLine(fault); };
    debugLine(s.release, "Listening and serving HTTP on :" + port);
    const std::string failure = platform::http::serve(engine, so);
    if (failure.empty()) return engine;  // stopped by a signal, requests in flight answered
    if (!s.release) platform::log::ErrorLine(std::string(kTag) + "[ERROR] " + failure);
    platform::log::ErrorLine("Running on " + hostAddress() + ":" + port);
    return engine;
}

}  // namespace utl::server
