#pragma once
// The maintenance routes (/v1/api): the liveness value and the migration
// (behind the secret-code guard).
#include "pkg/platform/http/http.hpp"
#include "pkg/services/api.hpp"

namespace controllers {

// The operations of the maintenance routes; the migration runs behind
// middleware::SecretCode, whose checked body it reads. `service` must
// outlive serving.
platform::http::Handler GetApi(const services::ApiService& service);
platform::http::Handler Migrate(const services::ApiService& service);

}  // namespace controllers
