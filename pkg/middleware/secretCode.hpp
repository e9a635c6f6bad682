#pragma once
// The guard of the migration endpoint: the JSON body must carry the
// configured SECRET_CODE. The decoded request is left under "migrate".
#include <optional>

#include "pkg/models/requests.hpp"
#include "pkg/platform/http/http.hpp"

namespace middleware {

// Decodes the body as JSON whatever the content type; on failure answers
// the bind error and returns nothing.
std::optional<models::SecretCodeModel> ExtractCode(platform::http::Context& ctx);

// Refuses with 401 "401101" unless SECRET_CODE is set and the body's code
// equals it byte for byte; otherwise stores the request under "migrate".
void SecretCode(platform::http::Context& ctx);

}  // namespace middleware
