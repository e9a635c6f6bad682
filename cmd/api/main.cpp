// The service's entry: settings, the connection pool, the services and the
// route table, and serving until the listener fails or a stop signal comes.
#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/api/api.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/middleware/cors.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/dotenv/dotenv.hpp"
#include "pkg/platform/log/log.hpp"
#include "pkg/platform/memory/memory.hpp"
#include "pkg/platform/metrics/metrics.hpp"
#include "pkg/platform/password/password.hpp"
#include "pkg/settings/limits.hpp"
#include "pkg/settings/settings.hpp"
#include "pkg/utl/db/db.hpp"
#include "pkg/utl/server/server.hpp"

int main() {
    // Large answers and results take pages of their own that go back when
    // they are freed, so the resident size does not follow the largest
    // answer served so far. An allocator that refuses (a sanitizer's own)
    // keeps its rules, which serve as well: nothing to report.
    static_cast<void>(platform::memory::MapLargeBlocks(size_t{128} << 10));
    // The engine's mode is fixed by the real environment, before .env.
    const bool release = settings::ReleaseModeFromEnvironment();
    platform::dotenv::load(".env");
    const settings::Settings s = settings::FromEnvironment(release);
    settings::Limits limits;
    if (std::string bad = settings::ParseLimits(s, limits); !bad.empty()) {
        platform::log::LogError(bad);
        return 2;
    }
    std::string badProxies;
    auto proxies = platform::http::TrustedProxies::parse(s.trustedProxies, badProxies);
    if (!proxies) {
        platform::log::LogError("TRUSTED_PROXIES: " + badProxies);
        return 2;
    }

    // Requests run as coroutines on one network thread per processor, and
    // bcrypt and other heavy work on as many compute threads; the HTTP
    // layer's default bounds the requests that may wait in flight at once.
    utl::server::EngineOptions opts;
    opts.limits = limits;
    opts.trustedProxies = *proxies;

    auto engine = utl::server::NewEngine(s.release);
    engine->use(middleware::CORSMiddleware());

    std::string error;
    auto pool = utl::db::CreateConnection(s.databaseURL, {s.dbPoolSize, s.dbNamedStatements, s.dbFailoverWait}, error);
    if (!pool) {
        platform::log::LogError(error.empty() ? "invalid database URL" : error);
        return 2;
    }
    opts.poolSize = pool->config().maxConnections;
    // Their default depends on the pool's size, so they are read only now.
    std::string badStreams;
    const settings::StreamLimits streams = settings::ReadStreamLimits(s, opts.poolSize, badStreams);
    if (!badStreams.empty()) {
        platform::log::LogError(badStreams);
        return 2;
    }
    opts.runAgain = &utl::db::RunAgainAfterFailover;

    const api::Services services(*pool, s, platform::clock::systemClock(), streams, limits);
    api::Routes(*engine, services, *pool, s, middleware::Auth(services.users));
    platform::metrics::Settings seen;
    if (std::string bad = platform::metrics::ParseSettings(s.accessLog, s.metricsAddr, seen); !bad.empty()) {
        platform::log::LogError(bad);
        return 2;
    }
    platform::metrics::Observability observing(seen, pool.get(),
                                               [](const std::string& l) { platform::log::LogLine(l); });
    observing.watchCounter("api_catchup_occurrences_total", "Subscription occurrences inserted by catch-ups",
                           [&services] { return services.subscriptions.OccurrencesInserted(); });
    observing.watchCounter("api_login_throttled_total",
                           "Logins and registrations refused for too many attempts, without a password hash",
                           [&services] { return services.users.Throttled(); });
    observing.watchCounter("api_bcrypt_runs_total", "Password hashes and checks run",
                           [] { return platform::password::hashesRun(); });
    observing.watchGauge("api_bcrypt_pending", "Password hashes and checks queued or running on the compute threads",
                         [] { return static_cast<double>(platform::password::pendingHashes()); });
    opts.observer = observing.observer();
    platform::compute::Start();
    // What a burst of large answers freed goes back to the system within
    // a second or so, instead of staying resident until the next burst.
    platform::memory::StartTrimming(std::chrono::seconds(1), size_t{8} << 20);
    utl::server::Start(*engine, opts, s);
    return 0;
}
