#include "pkg/controllers/api.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/middleware/secretCode.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/json.hpp"

namespace controllers {

void ApiController::getFirst(platform::http::Context& ctx) const {
    models::ApiModel m;
    m.Api = ApiService->GetFirst();
    Answer(ctx, 200, m);
}

void ApiController::postMigrate(platform::http::Context& ctx) const {
    std::string version;
    if (const std::any* v = ctx.value("migrate"))
        if (const auto* m = std::any_cast<models::SecretCodeModel>(v)) version = m->Version;
    AnswerOutcome(ctx, ApiService->PostMigrate(version));
}

ApiController NewApiController(const services::ApiService& service, platform::http::RouterGroup& group) {
    ApiController c{&service};
    // The controller is copied into the wiring; the handlers hold the service.
    const services::ApiService* s = &service;
    group.GET("", {[s](platform::http::Context& ctx) { ApiController{s}.getFirst(ctx); }},
              "controllers.ApiController.getFirst");
    group.POST("/migrate",
               {&middleware::SecretCode, [s](platform::http::Context& ctx) { ApiController{s}.postMigrate(ctx); }},
               "controllers.ApiController.postMigrate");
    return c;
}

}  // namespace controllers
