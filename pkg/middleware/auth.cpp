#include "pkg/middleware/auth.hpp"

#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/respond/respond.hpp"

namespace middleware {

std::string ExtractToken(const platform::http::Request& request) {
    return platform::jwt::extractBearer(request.header("Authorization"));
}

platform::http::Handler Auth(Admitter admit) {
    return [admit = std::move(admit)](platform::http::Context& ctx) {
        services::Admission a = admit(ExtractToken(ctx.request()));
        switch (a.access) {
            case services::Access::Granted:
                ctx.set("auth", models::Auth{std::move(a.id)});
                return;
            case services::Access::Unavailable:
                return respond::AnswerRefusal(ctx, models::errors::DatabaseUnavailable);
            case services::Access::Denied:
                break;
        }
        respond::AnswerRefusal(ctx, models::errors::InvalidToken);
    };
}

platform::http::Handler Auth(const services::UsersService& users) {
    return Auth([&users](std::string_view token) { return users.Admit(token); });
}

}  // namespace middleware
