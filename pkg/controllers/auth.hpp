#pragma once
// /v1/auth: registration, login, deactivation of one's own account, and the
// token check.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/users.hpp"

namespace controllers {

struct AuthController {
    const services::UsersService* UsersService = nullptr;

    void PostLogin(platform::http::Context& ctx) const;
    void PostRegister(platform::http::Context& ctx) const;
    void Delete(platform::http::Context& ctx) const;
    void CheckToken(platform::http::Context& ctx) const;
};

// Registers POST /login, POST /register, DELETE /deactivate (behind the
// bearer guard) and GET /check-token on `group`.
AuthController NewAuthController(const services::UsersService& service, platform::http::RouterGroup& group);

}  // namespace controllers
