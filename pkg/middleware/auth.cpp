#include "pkg/middleware/auth.hpp"

#include <cstdlib>

#include "pkg/models/answers.hpp"
#include "pkg/utl/common/answer.hpp"
#include "pkg/utl/common/common.hpp"

namespace middleware {
namespace {

// Runs on every guarded request, so it reads the one column it needs by key.
constexpr std::string_view kActiveById = R"(SELECT "is_active" FROM "users" WHERE "id" = $1)";

}  // namespace

std::string ExtractToken(const platform::http::Request& request) {
    return platform::jwt::extractBearer(request.header("Authorization"));
}

std::optional<platform::jwt::Claims> CheckToken(std::string_view token, const platform::clock::Clock& clock) {
    // Read at every verification: the key is never cached.
    const char* secret = std::getenv("ACCESS_SECRET");
    if (secret == nullptr || *secret == '\0') return std::nullopt;
    return platform::jwt::checkToken(token, secret, clock.now().unix);
}

Admission Admit(platform::pg::Executor& db, std::string_view token, const platform::clock::Clock& clock) {
    auto claims = CheckToken(token, clock);
    if (!claims) return {};
    // No stored id is empty or holds a NUL (the query layer drops NULs), and
    // a NUL would cut the bound parameter short: such an id names nobody.
    if (claims->id.empty() || claims->id.find('\0') != std::string::npos) return {};

    platform::pg::Statement st{std::string(kActiveById), {platform::pg::Param{claims->id}}};
    auto [err, rows] = db.exec(st);
    // Only the answer "no such account" (no row) logs the caller out; a
    // lookup that failed for any reason says nothing about the account.
    if (err) {
        utl::common::CheckError(err.message);
        return {Access::Unavailable, {}};
    }
    if (rows.rows() != 1 || rows.isNull(0, 0) || rows.get(0, 0) != "t") return {};
    return {Access::Granted, std::move(claims->id)};
}

platform::http::Handler Auth(platform::pg::Executor& db, const platform::clock::Clock& clock) {
    return [&db, &clock](platform::http::Context& ctx) {
        Admission a = Admit(db, ExtractToken(ctx.request()), clock);
        switch (a.access) {
            case Access::Granted:
                ctx.set("auth", models::Auth{std::move(a.id)});
                return;
            case Access::Unavailable:
                return utl::common::AnswerException(ctx, models::errors::DatabaseUnavailable);
            case Access::Denied:
                break;
        }
        utl::common::AnswerException(ctx, models::errors::InvalidToken);
    };
}

platform::http::Handler Auth(platform::pg::Pool& pool) { return Auth(pool, platform::clock::systemClock()); }

}  // namespace middleware
