#include "pkg/settings/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace settings {
namespace {

std::string text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

bool ReleaseModeFromEnvironment() { return text(kModeVariable) == "release"; }

Settings FromEnvironment(bool release) {
    Settings s;
    s.release = release;
    s.databaseURL = text("DATABASE_URL");
    s.port = text("PORT");
    s.accessSecret = text("ACCESS_SECRET");
    s.secretCode = text("SECRET_CODE");
    s.docsDir = text("DOCS_DIR");
    s.dbPoolSize = text("DB_POOL_SIZE");
    s.dbNamedStatements = text("DB_NAMED_STATEMENTS");
    s.dbFailoverWait = text("DB_FAILOVER_WAIT");
    s.accessLog = text("ACCESS_LOG");
    if (const char* addr = std::getenv("METRICS_ADDR")) s.metricsAddr = addr;
    s.httpHeaderTimeout = text("HTTP_HEADER_TIMEOUT");
    s.httpBodyTimeout = text("HTTP_BODY_TIMEOUT");
    s.httpIdleTimeout = text("HTTP_IDLE_TIMEOUT");
    s.httpBodyBudgetMB = text("HTTP_BODY_BUDGET_MB");
    s.httpMaxConnections = text("HTTP_MAX_CONNECTIONS");
    return s;
}

size_t TenPerProcessor() { return 10 * static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace settings
