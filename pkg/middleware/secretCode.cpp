/*
 * Decodes the JSON body into a SecretCodeModel, has the ApiService compare its code, and leaves
 * the decoded request in the context for the handlers that follow.
 */
#include "pkg/middleware/secretCode.hpp"

#include <utility>

#include "pkg/platform/bind/bind.hpp"
#include "pkg/respond/respond.hpp"

namespace middleware {

std::optional<models::SecretCodeModel> ExtractCode(platform::http::Context& ctx) {
    models::SecretCodeModel m;
    if (auto err = platform::bind::decodeJSON(ctx.request().body, m)) {
        respond::AnswerBindError(ctx, *err);
        return std::nullopt;
    }
    return m;
}

platform::http::Handler SecretCode(const services::ApiService& api) {
    return [&api](platform::http::Context& ctx) {
        auto m = ExtractCode(ctx);
        // ExtractCode has already answered the bind error, so a second answer must not follow.
        if (!m) return;
        if (!api.SecretCodeMatches(m->SecretCode)) {
            respond::AnswerRefusal(ctx, models::errors::InvalidSecretCode);
            return;
        }
        ctx.set("migrate", std::move(*m));
    };
}

}  // namespace middleware
