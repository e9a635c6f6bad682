#pragma once
// GET /v1/api and POST /v1/api/migrate.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/api.hpp"

namespace controllers {

struct ApiController {
    const services::ApiService* ApiService = nullptr;

    void getFirst(platform::http::Context& ctx) const;
    void postMigrate(platform::http::Context& ctx) const;
};

ApiController NewApiController(const services::ApiService& service, platform::http::RouterGroup& group);

}  // namespace controllers
