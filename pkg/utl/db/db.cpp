/*
 * Builds the connection pool from a URL and three setting texts, and connects its state to HTTP.
 * CreateConnection parses the URL into a config, lets Apply overwrite parts of it, and only then
 * constructs the pool, so a bad text yields a message and no pool. Ready and RunAgainAfterFailover
 * serve requests later, using the pool's check and the failover module.
 */
#include "pkg/utl/db/db.hpp"

#include <charconv>
#include <variant>

#include "pkg/platform/log/log.hpp"
#include "pkg/platform/pg/failover.hpp"
#include "pkg/platform/pg/url.hpp"
#include "pkg/respond/respond.hpp"
#include "pkg/settings/settings.hpp"

namespace utl::db {
namespace {

// Beyond any PostgreSQL's max_connections; guards against a typo of zeros.
constexpr size_t kMaxPoolSize = 100'000;
constexpr int kMaxFailoverWaitSeconds = 3600;

}  // namespace

size_t DefaultPoolSize() { return settings::TenPerProcessor(); }

// Checks the texts in order and stops at the first bad one. Fields set before that stay changed in
// `cfg`, so a config is usable only when the returned text is empty.
std::string Apply(const Settings& settings, platform::pg::Config& cfg) {
    cfg.maxConnections = DefaultPoolSize();
    if (!settings.poolSize.empty()) {
        const std::string& t = settings.poolSize;
        size_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec != std::errc() || end != t.data() + t.size() || n < 1 || n > kMaxPoolSize)
            return "DB_POOL_SIZE must be a whole number from 1 to " + std::to_string(kMaxPoolSize) + ", not \"" + t +
                   "\"";
        cfg.maxConnections = n;
    }
    // Zero turns the statement cache off; an empty text or "on" leaves the value `cfg` came with.
    // The comparison is exact, so "OFF" is refused.
    if (settings.namedStatements == "off") {
        cfg.statementCacheSize = 0;
    } else if (!settings.namedStatements.empty() && settings.namedStatements != "on") {
        return "DB_NAMED_STATEMENTS must be on or off, not \"" + settings.namedStatements + "\"";
    }
    if (!settings.failoverWait.empty()) {
        const std::string& t = settings.failoverWait;
        // For a signed type from_chars accepts a minus sign, so "-5" parses whole and is refused
        // by the range test. Zero is allowed.
        int n = -1;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec != std::errc() || end != t.data() + t.size() || n < 0 || n > kMaxFailoverWaitSeconds)
            return "DB_FAILOVER_WAIT must be a whole number of seconds from 0 to " +
                   std::to_string(kMaxFailoverWaitSeconds) + ", not \"" + t + "\"";
        cfg.failoverWait = std::chrono::seconds(n);
    }
    return {};
}

std::unique_ptr<platform::pg::Pool> CreateConnection(std::string_view url, const Settings& settings,
                                                     std::string& error) {
    auto parsed = platform::pg::parseDatabaseURL(url);
    // The parse result holds either an error text or a config; the text must be ruled out first,
    // because std::get throws on the wrong alternative.
    if (auto* message = std::get_if<std::string>(&parsed)) {
        error = *message;
        return nullptr;
    }
    auto cfg = std::get<platform::pg::Config>(std::move(parsed));
    if (std::string bad = Apply(settings, cfg); !bad.empty()) {
        error = std::move(bad);
        return nullptr;
    }
    auto pool = std::make_unique<platform::pg::Pool>(std::move(cfg));
    platform::log::PrintLine("Successfully connected!");
    return pool;
}

// The handler keeps a reference to the pool, which must therefore outlive it.
platform::http::Handler Ready(platform::pg::Pool& pool) {
    // A stopping process answers 503 without asking the pool, since || skips the check. A true
    // result from check counts as not ready.
    return [&pool](platform::http::Context& ctx) {
        // A process that is stopping says no while it serves on, so the
        // balancer takes it out before it stops accepting.
        if (ctx.stopping() || pool.check(kReadyWithin))
            return respond::AnswerRefusal(ctx, models::errors::DatabaseUnavailable);
        ctx.answer(200, R"({"status":"ready"})");
    };
}

bool RunAgainAfterFailover(const platform::http::Context& ctx) {
    // The status is tested first, so prepareRunAgain is called only for a 503.
    return ctx.status() == 503 && platform::pg::prepareRunAgain();
}

}  // namespace utl::db
