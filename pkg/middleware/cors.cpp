#include "pkg/middleware/cors.hpp"

namespace middleware {

platform::http::Handler CORSMiddleware() {
    return [](platform::http::Context& c) {
        c.setHeader("Access-Control-Allow-Origin", "*");
        c.setHeader("Access-Control-Allow-Credentials", "true");
        c.setHeader("Access-Control-Allow-Headers",
                    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
                    "origin, Cache-Control, X-Requested-With");
        // Front ends are built against exactly this list; DELETE is not in it.
        c.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT");
        if (c.request().method == "OPTIONS") c.answerEmpty(204);
    };
}

}  // namespace middleware
