/*
 * Answers the two maintenance routes by passing each request to the ApiService and writing its
 * result as the response.
 */
#include "pkg/controllers/api.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/requests.hpp"

namespace controllers {
namespace {

void getFirst(const services::ApiService& s, platform::http::Context& ctx) {
    models::ApiModel m;
    m.Api = s.GetFirst();
    Answer(ctx, 200, m);
}

void postMigrate(const services::ApiService& s, platform::http::Context& ctx) {
    std::string version;
    // The version comes from the value stored under "migrate" by an earlier stage, not from the
    // body. If the value is absent or of another type, the pointer form of any_cast gives null and
    // version stays empty.
    if (const std::any* v = ctx.value("migrate"))
        if (const auto* m = std::any_cast<models::SecretCodeModel>(v)) version = m->Version;
    AnswerOutcome(ctx, s.PostMigrate(version));
}

}  // namespace

platform::http::Handler GetApi(const services::ApiService& service) {
    return [s = &service](platform::http::Context& ctx) { getFirst(*s, ctx); };
}

platform::http::Handler Migrate(const services::ApiService& service) {
    return [s = &service](platform::http::Context& ctx) { postMigrate(*s, ctx); };
}

}  // namespace controllers
