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

// The operations of the app's routes; neither blocks.
struct AppOperations {
    platform::http::Handler index;  // GET /app: the folder's index.html
    platform::http::Handler file;   // GET /app/:file: any file directly in the folder whose type the app uses
};

// Reads the files from `appDir` (APP_DIR; "" for settings::kDefaultAppDir)
// once. A file missing then answers the not-found record.
AppOperations ReadApp(const std::string& appDir);

}  // namespace api
