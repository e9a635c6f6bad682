#pragma once
// /v1/auth: registration, login, deactivation of one's own account, and the
// token check.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/users.hpp"

namespace controllers {

// Registers POST /login, POST /register, DELETE /deactivate (behind `guard`,
// the bearer guard) and GET /check-token on `group`.
void RegisterAuthRoutes(const services::UsersService& service, platform::http::RouterGroup& group,
                        const platform::http::Handler& guard);

}  // namespace controllers
