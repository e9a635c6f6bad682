#pragma once
// The cross-origin stage that heads every stage list and the not-found list:
// it opens the API to browser clients of any origin and answers preflight
// requests itself, before any guard runs.
#include "pkg/platform/http/http.hpp"

namespace middleware {

// Sets the four Access-Control-Allow-* headers and
// Access-Control-Expose-Headers (replacing earlier values); ends an OPTIONS
// request with 204 and no body, passes every other request on.
platform::http::Handler CORSMiddleware();

}  // namespace middleware
