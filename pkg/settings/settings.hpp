#pragma once
// The process's settings, read once at start-up from the environment (after
// .env is loaded) and handed down to whatever uses them. Values are kept as
// the texts given ("" = unset or empty); each consumer checks its own at the
// moment it is set up, so an invalid value is reported where it always was.
// Nothing else in the service reads the environment.
#include <cstddef>
#include <optional>
#include <string>

namespace settings {

// The variable that selects release mode ("release"); read from the real
// process environment only, before .env is loaded.
inline constexpr const char* kModeVariable = "API_MODE";

// The folder holding the reference page's script when DOCS_DIR is unset
// (relative to the working directory, where scripts/setup installs it).
inline constexpr const char* kDefaultDocsDir = "node_modules/redoc/bundles";

// The folder holding the web app's built files when APP_DIR is unset
// (relative to the working directory, where scripts/setup builds it).
inline constexpr const char* kDefaultAppDir = "web/dist";

struct Settings {
    bool release = false;           // API_MODE=release
    std::string databaseURL;        // DATABASE_URL
    std::string port;               // PORT
    std::string accessSecret;       // ACCESS_SECRET: without it no token is issued or accepted
    std::string secretCode;         // SECRET_CODE: without it every migration is refused
    std::string docsDir;            // DOCS_DIR
    std::string appDir;             // APP_DIR
    std::string dbPoolSize;         // DB_POOL_SIZE
    std::string dbNamedStatements;  // DB_NAMED_STATEMENTS
    std::string dbFailoverWait;     // DB_FAILOVER_WAIT
    std::string accessLog;          // ACCESS_LOG
    // METRICS_ADDR; set but empty turns the listener off, so unset differs.
    std::optional<std::string> metricsAddr;
    std::string httpHeaderTimeout;   // HTTP_HEADER_TIMEOUT
    std::string httpBodyTimeout;     // HTTP_BODY_TIMEOUT
    std::string httpIdleTimeout;     // HTTP_IDLE_TIMEOUT
    std::string httpBodyBudgetMB;    // HTTP_BODY_BUDGET_MB
    std::string httpMaxConnections;  // HTTP_MAX_CONNECTIONS
    std::string httpStreamsPerUser;  // HTTP_STREAMS_PER_USER
    std::string httpStreamsMax;      // HTTP_STREAMS_MAX
    // Limits against abuse (parsed by ParseLimits, limits.hpp).
    std::string httpBodyMinRate;          // HTTP_BODY_MIN_RATE
    std::string httpDrainDelay;           // HTTP_DRAIN_DELAY
    std::string trustedProxies;           // TRUSTED_PROXIES
    std::string loginMaxFailures;         // LOGIN_MAX_FAILURES
    std::string loginWindow;              // LOGIN_WINDOW
    std::string loginFailuresPerAddress;  // LOGIN_FAILURES_PER_ADDRESS
    std::string registerRatePerAddress;   // REGISTER_RATE_PER_ADDRESS
};

// Whether kModeVariable says "release" in the environment as it is now.
bool ReleaseModeFromEnvironment();

// Every setting from the environment as it is now; `release` as read
// before .env was loaded.
Settings FromEnvironment(bool release);

// The bounds of answers that keep a pooled connection while their reader
// takes them: places per caller (HTTP_STREAMS_PER_USER, default 2), places
// in all (HTTP_STREAMS_MAX, default a quarter of the pool, at least one).
// How fast a reader must take such an answer is HTTP_BODY_MIN_RATE
// (limits.hpp). An invalid value leaves `error` naming it.
struct StreamLimits {
    size_t perUser = 2;
    size_t total = 1;
};
StreamLimits ReadStreamLimits(const Settings& s, size_t poolSize, std::string& error);

// Ten per processor: the database pool's size when DB_POOL_SIZE is unset.
size_t TenPerProcessor();

}  // namespace settings
