#include "pkg/utl/db/db.hpp"

#include <thread>
#include <variant>

#include "pkg/platform/pg/url.hpp"
#include "pkg/utl/common/common.hpp"

namespace utl::db {

std::unique_ptr<platform::pg::Pool> CreateConnection(std::string_view url, std::string& error) {
    auto parsed = platform::pg::parseDatabaseURL(url);
    if (auto* message = std::get_if<std::string>(&parsed)) {
        error = *message;
        return nullptr;
    }
    auto cfg = std::get<platform::pg::Config>(std::move(parsed));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cfg.maxConnections = 10 * cores;
    auto pool = std::make_unique<platform::pg::Pool>(std::move(cfg));
    common::PrintLine("Successfully connected!");
    return pool;
}

}  // namespace utl::db
