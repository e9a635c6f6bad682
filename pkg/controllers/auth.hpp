#pragma once
// /v1/auth: registration, login, deactivation of one's own account, and the
// token check.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/users.hpp"

namespace controllers {

// The operations of the account routes. Deactivation acts on the caller's
// own account, so it runs behind the bearer guard; the others are open.
// `service` must outlive serving.
platform::http::Handler Login(const services::UsersService& service);
platform::http::Handler RegisterAccount(const services::UsersService& service);
platform::http::Handler DeactivateAccount(const services::UsersService& service);
platform::http::Handler CheckToken(const services::UsersService& service);

}  // namespace controllers
