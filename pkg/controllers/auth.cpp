#include "pkg/controllers/auth.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/requests.hpp"

namespace controllers {

void AuthController::PostLogin(platform::http::Context& ctx) const {
    models::Login login;
    if (!Bind(ctx, login)) return;
    AnswerOutcome(ctx, UsersService->Login(login));
}

void AuthController::PostRegister(platform::http::Context& ctx) const {
    // The body may replace any of the defaults, the id and dates included.
    models::User user = UsersService->NewUser();
    if (!Bind(ctx, user)) return;
    AnswerOutcome(ctx, UsersService->Create(std::move(user)));
}

void AuthController::Delete(platform::http::Context& ctx) const {
    AnswerOutcome(ctx, UsersService->Deactivate(Caller(ctx)));
}

void AuthController::CheckToken(platform::http::Context& ctx) const {
    // Only the query string counts here; an Authorization header is ignored.
    const auto admission = middleware::Admit(*UsersService->Db, ctx.query("token"), *UsersService->Clock);
    switch (admission.access) {
        case middleware::Access::Granted:
            return Answer(ctx, 200, models::CheckToken{true});
        case middleware::Access::Unavailable:
            return AnswerException(ctx, models::errors::DatabaseUnavailable);
        case middleware::Access::Denied:
            break;
    }
    Answer(ctx, 400, models::CheckToken{false});
}

AuthController NewAuthController(const services::UsersService& service, platform::http::RouterGroup& group) {
    AuthController c{&service};
    // The controller is copied into the wiring; the handlers hold the service.
    const services::UsersService* s = &service;
    group.POST("/login", {[s](platform::http::Context& ctx) { AuthController{s}.PostLogin(ctx); }},
               "controllers.AuthController.PostLogin");
    group.POST("/register", {[s](platform::http::Context& ctx) { AuthController{s}.PostRegister(ctx); }},
               "controllers.AuthController.PostRegister");
    group.DELETE("/deactivate",
                 {middleware::Auth(*service.Db), [s](platform::http::Context& ctx) { AuthController{s}.Delete(ctx); }},
                 "controllers.AuthController.Delete");
    group.GET("/check-token", {[s](platform::http::Context& ctx) { AuthController{s}.CheckToken(ctx); }},
              "controllers.AuthController.CheckToken");
    return c;
}

}  // namespace controllers
