#include "pkg/middleware/cors.hpp"

namespace middleware {

platform::http::Handler CORSMiddleware() {
    return [](platform::http::Context& c) {
        c.setHeader("Access-Control-Allow-Origin", "*");
        c.setHeader("Access-Control-Allow-Credentials", "true");
        c.setHeader("Access-Control-Allow-Headers",
                    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
                    "origin, Cache-Control, X-Requested-With");
        // DELETE is listed because /v1/auth/deactivate uses it: without it a
        // browser's preflight refuses that route to every web front end.
        c.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE");
        if (c.request().method == "OPTIONS") c.answerEmpty(204);
    };
}

}  // namespace middleware
