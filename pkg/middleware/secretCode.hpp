#pragma once
// The guard of the migration endpoint: the JSON body must carry the secret
// code the maintenance service was given. The decoded request is left under
// "migrate".
#include <optional>

#include "pkg/models/requests.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/api.hpp"

namespace middleware {

// Decodes the body as JSON whatever the content type; on failure answers
// the bind error and returns nothing.
std::optional<models::SecretCodeModel> ExtractCode(platform::http::Context& ctx);

// Refuses with 401 "401101" unless the body's code is the configured one
// (see ApiService::SecretCodeMatches); otherwise stores the request under
// "migrate".
platform::http::Handler SecretCode(const services::ApiService& api);

}  // namespace middleware
