#pragma once
// The maintenance routes (/v1/api): the liveness value and the migration
// (behind the secret-code guard).
#include "pkg/platform/http/http.hpp"
#include "pkg/services/api.hpp"

namespace controllers {

void RegisterApiRoutes(const services::ApiService& service, platform::http::RouterGroup& group);

}  // namespace controllers
