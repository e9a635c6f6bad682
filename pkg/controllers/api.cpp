/*
 * Answers the maintenance routes: the liveness value for anyone, and the migration only after the
 * secret-code stage. The handlers capture a pointer to the service, which must outlive the group's
 * routes.
 */
#include "pkg/controllers/api.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/middleware/secretCode.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

void getFirst(const services::ApiService& s, platform::http::Context& ctx) {
    models::ApiModel m;
    m.Api = s.GetFirst();
    Answer(ctx, 200, m);
}

void postMigrate(const services::ApiService& s, platform::http::Context& ctx) {
    std::string version;
    // The pointer form of any_cast gives null for another type instead of throwing, so a missing
    // or foreign value leaves the version empty.
    if (const std::any* v = ctx.value("migrate"))
        if (const auto* m = std::any_cast<models::SecretCodeModel>(v)) version = m->Version;
    AnswerOutcome(ctx, s.PostMigrate(version));
}

}  // namespace

void RegisterApiRoutes(const services::ApiService& service, platform::http::RouterGroup& group) {
    const services::ApiService* s = &service;
    group.GET("", {[s](platform::http::Context& ctx) { getFirst(*s, ctx); }}, "controllers.ApiController.getFirst");
    group.POST("/migrate",
               {middleware::SecretCode(service), [s](platform::http::Context& ctx) { postMigrate(*s, ctx); }},
               "controllers.ApiController.postMigrate");
}

}  // namespace controllers
