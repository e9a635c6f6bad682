#pragma once
// The database connection: parses DATABASE_URL and creates the pool,
// which opens its connections only when first used.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/platform/pg/pg.hpp"

namespace utl::db {

// On success prints "Successfully connected!" and returns the pool; on a
// bad URL returns null and puts the parser's message in `error`. It never
// contacts the database.
std::unique_ptr<platform::pg::Pool> CreateConnection(std::string_view url, std::string& error);

}  // namespace utl::db
