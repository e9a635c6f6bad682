#pragma once
// The web app: its built files, read from a folder on disk once at start and
// served under /app, unguarded (the page holds no data; it asks the API for
// everything with the person's token) and under a Content-Security-Policy
// that lets it load and reach nothing but its own origin.
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"

namespace api {

// The policy of every /app answer.
inline constexpr std::string_view kAppContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Registers GET /app (the folder's index.html) and GET /app/:file (any file
// directly in the folder whose type the app uses), the files read from
// `appDir` (APP_DIR; "" for settings::kDefaultAppDir). A file missing at start
// answers the not-found record.
void AppRoutes(platform::http::Engine& engine, const std::string& appDir);

}  // namespace api
