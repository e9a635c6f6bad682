#pragma once
// The database connection: parses DATABASE_URL, applies the pool settings
// and creates the pool, which opens its connections only when first used;
// and the readiness route that asks the pool for a working connection.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace utl::db {

// The pool's size when DB_POOL_SIZE is unset: ten per processor.
size_t DefaultPoolSize();

// The pool settings besides DATABASE_URL, as texts ("" = unset):
//   DB_POOL_SIZE        connections at most, a whole number from 1 on;
//                       default DefaultPoolSize()
//   DB_NAMED_STATEMENTS "on" (default): each statement text is prepared
//                       once per connection; "off": every statement goes
//                       unnamed, for transaction-mode poolers
//   DB_FAILOVER_WAIT    seconds a request waits for a writable server while
//                       a failover may be under way, 0 to 3600; default 10
struct Settings {
    std::string poolSize;
    std::string namedStatements;
    std::string failoverWait{};
};

// Applies the settings to `cfg`; the reason when one of them is not valid.
std::string Apply(const Settings& settings, platform::pg::Config& cfg);

// On success prints "Successfully connected!" and returns the pool; on a
// bad URL or setting returns null and puts the message in `error`. It
// never contacts the database.
std::unique_ptr<platform::pg::Pool> CreateConnection(std::string_view url, const Settings& settings,
                                                     std::string& error);

// How long GET /ready gives the database to answer.
inline constexpr std::chrono::milliseconds kReadyWithin{2'000};

// GET /ready: 200 {"status":"ready"} when a pooled connection answers
// within kReadyWithin that it may write, else 503 with the "503001" record
// (also while a failover is under way: it never waits for one). It waits
// on the database, so it runs as a coroutine that may suspend (Blocking::may).
platform::http::Handler Ready(platform::pg::Pool& pool);

// For the server's one run again of a request: true when the request was
// answered 503 because a failover cut its database work before anything of
// it could be kept (see platform::pg::prepareRunAgain).
bool RunAgainAfterFailover(const platform::http::Context& ctx);

}  // namespace utl::db
