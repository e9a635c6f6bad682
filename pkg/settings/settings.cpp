/*
 * Copies the process environment into a Settings record of plain texts and derives the sizes that
 * depend on the machine or the pool. Texts are taken over unchecked; only the two stream limits
 * are parsed here, by ReadStreamLimits, once the pool's size is known.
 */
#include "pkg/settings/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace settings {
namespace {

std::string text(const char* name) {
    // getenv gives null for an unset variable, which must not reach the std::string constructor.
    // The copy also keeps the value independent of later changes to the environment.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A whole number of at most nine digits into `out` (kept when `value` is
// empty); false when it is something else, or 0 where that is not allowed.
bool count(const std::string& value, bool zeroAllowed, size_t& out) {
    if (value.empty()) return true;
    // The digit test and the nine-digit cap come before stoul, which would otherwise throw on
    // other text or on overflow; 999999999 is the largest value that passes.
    if (value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t v = std::stoul(value);
    if (v == 0 && !zeroAllowed) return false;
    out = v;
    return true;
}

}  // namespace

StreamLimits ReadStreamLimits(const Settings& s, size_t poolSize, std::string& error) {
    StreamLimits l;
    // Integer division: a pool of 10 gives 2 places, and a pool of 3 gives 0, raised to 1.
    // HTTP_STREAMS_MAX replaces this when set.
    l.total = std::max<size_t>(1, poolSize / 4);
    // An invalid text leaves its field at the default, and `error` is written only on failure. A
    // bad per-user value ends the chain, so HTTP_STREAMS_MAX is then not read.
    if (!count(s.httpStreamsPerUser, false, l.perUser))
        error = "HTTP_STREAMS_PER_USER: not a positive whole number: " + s.httpStreamsPerUser;
    else if (!count(s.httpStreamsMax, false, l.total))
        error = "HTTP_STREAMS_MAX: not a positive whole number: " + s.httpStreamsMax;
    return l;
}

bool ReleaseModeFromEnvironment() { return text(kModeVariable) == "release"; }

Settings FromEnvironment(bool release) {
    Settings s;
    s.release = release;
    s.databaseURL = text("DATABASE_URL");
    s.port = text("PORT");
    s.accessSecret = text("ACCESS_SECRET");
    s.secretCode = text("SECRET_CODE");
    s.docsDir = text("DOCS_DIR");
    s.appDir = text("APP_DIR");
    s.dbPoolSize = text("DB_POOL_SIZE");
    s.dbNamedStatements = text("DB_NAMED_STATEMENTS");
    s.dbFailoverWait = text("DB_FAILOVER_WAIT");
    s.accessLog = text("ACCESS_LOG");
    // Read without text(), which would turn unset into an empty string and lose the difference.
    if (const char* addr = std::getenv("METRICS_ADDR")) s.metricsAddr = addr;
    s.httpHeaderTimeout = text("HTTP_HEADER_TIMEOUT");
    s.httpBodyTimeout = text("HTTP_BODY_TIMEOUT");
    s.httpIdleTimeout = text("HTTP_IDLE_TIMEOUT");
    s.httpBodyBudgetMB = text("HTTP_BODY_BUDGET_MB");
    s.httpMaxConnections = text("HTTP_MAX_CONNECTIONS");
    s.httpStreamsPerUser = text("HTTP_STREAMS_PER_USER");
    s.httpStreamsMax = text("HTTP_STREAMS_MAX");
    s.httpBodyMinRate = text("HTTP_BODY_MIN_RATE");
    s.httpDrainDelay = text("HTTP_DRAIN_DELAY");
    s.trustedProxies = text("TRUSTED_PROXIES");
    s.loginMaxFailures = text("LOGIN_MAX_FAILURES");
    s.loginWindow = text("LOGIN_WINDOW");
    s.loginFailuresPerAddress = text("LOGIN_FAILURES_PER_ADDRESS");
    s.registerRatePerAddress = text("REGISTER_RATE_PER_ADDRESS");
    return s;
}

// hardware_concurrency may return 0 when the count is unknown; max makes that one processor, hence
// 10. Eight processors give 80.
size_t TenPerProcessor() { return 10 * static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace settings
