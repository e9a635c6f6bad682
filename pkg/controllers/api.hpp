#pragma once
// GET /v1/api and POST /v1/api/migrate (behind the secret-code guard).
#include "pkg/platform/http/http.hpp"
#include "pkg/services/api.hpp"

namespace controllers {

void RegisterApiRoutes(const services::ApiService& service, platform::http::RouterGroup& group);

}  // namespace controllers
