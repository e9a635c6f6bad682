#include "pkg/middleware/auth.hpp"

#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/respond/respond.hpp"

namespace middleware {

std::string ExtractToken(const platform::http::Request& request) {
    return platform::jwt::extractBearer(request.header("Authorization"));
}

namespace {

// Answers a refused admission (401, or 503 when the lookup failed) and says
// whether the request was admitted.
bool Admitted(platform::http::Context& ctx, services::Access access) {
    switch (access) {
        case services::Access::Granted: return true;
        case services::Access::Unavailable:
            respond::AnswerRefusal(ctx, models::errors::DatabaseUnavailable);
            return false;
        case services::Access::Denied: break;
    }
    respond::AnswerRefusal(ctx, models::errors::InvalidToken);
    return false;
}

}  // namespace

platform::http::Handler Auth(Admitter admit) {
    return [admit = std::move(admit)](platform::http::Context& ctx) {
        services::Admission a = admit(ExtractToken(ctx.request()));
        if (Admitted(ctx, a.access)) ctx.set("auth", models::Auth{std::move(a.id)});
    };
}

platform::http::Handler Auth(const services::BearerAdmission& users) {
    // The account lookup travels with the request's first database work
    // rather than in a round trip of its own; the request's work counts
    // only once the lookup has admitted it, and nothing is written before.
    return [&users](platform::http::Context& ctx) {
        auto id = users.AdmitAhead(ExtractToken(ctx.request()),
                                   [&ctx](services::Access access) { return Admitted(ctx, access); });
        if (!id) return respond::AnswerRefusal(ctx, models::errors::InvalidToken);
        ctx.set("auth", models::Auth{std::move(*id)});
        // Whatever the handler answers through, nothing goes out before the
        // lookup has admitted the request.
        ctx.beforeAnswer(&services::SettleAdmission);
    };
}

}  // namespace middleware
