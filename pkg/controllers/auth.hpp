#pragma once
// /v1/auth: registration, login, deactivation of one's own account, and the
// token check.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/users.hpp"

namespace controllers {

// Registers the account routes on `group`; those that act on the caller's
// own account run behind `guard`, the bearer guard.
void RegisterAuthRoutes(const services::UsersService& service, platform::http::RouterGroup& group,
                        const platform::http::Handler& guard);

}  // namespace controllers
