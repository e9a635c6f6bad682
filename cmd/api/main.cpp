// The service's entry: settings, the connection pool, the route table, and
// serving until the listener fails.
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/api/api.hpp"
#include "pkg/api/docs.hpp"
#include "pkg/middleware/cors.hpp"
#include "pkg/platform/dotenv/dotenv.hpp"
#include "pkg/platform/metrics/metrics.hpp"
#include "pkg/utl/common/common.hpp"
#include "pkg/utl/db/db.hpp"
#include "pkg/utl/server/server.hpp"

int main() {
    // The engine's mode is fixed by the real environment, before .env.
    utl::server::EngineOptions opts;
    opts.release = utl::server::ReleaseModeFromEnvironment();
    // Requests run as coroutines on one network thread per processor, bcrypt
    // on as many hashing threads; this bounds the requests that may wait
    // (for the database or a hash) in flight at once.
    opts.workers = 64 * std::max(1u, std::thread::hardware_concurrency());

    platform::dotenv::load(".env");

    const char* url = std::getenv("DATABASE_URL");
    const std::string databaseURL = url ? url : "";

    auto engine = utl::server::NewEngine(opts);
    engine->use(middleware::CORSMiddleware());

    std::string error;
    auto pool = utl::db::CreateConnection(databaseURL, error);
    if (!pool) {
        utl::common::CheckError(error.empty() ? "invalid database URL" : error);
        return 2;
    }

    auto wiring = api::Init(*engine, *pool);
    opts.moreRoutes = [&pool](platform::http::Engine& e) {
        utl::db::RegisterReady(e, *pool);
        api::DocsRoutes(e);
    };
    platform::metrics::Settings seen;
    if (std::string bad = platform::metrics::SettingsFromEnvironment(seen); !bad.empty()) {
        utl::common::CheckError(bad);
        return 2;
    }
    platform::metrics::Observability observing(seen, pool.get(), [](const std::string& l) { utl::common::LogLine(l); });
    opts.observer = observing.observer();
    utl::server::Start(*engine, opts);
    return 0;
}
