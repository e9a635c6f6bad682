#include "pkg/middleware/cors.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "pkg/platform/text/text.hpp"

namespace middleware {

namespace {

constexpr std::string_view kAllowedHeaders =
    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
    "origin, Cache-Control, X-Requested-With";

// Answer headers a script on another origin may read: the request id to
// quote in a report, the export's file name, and how long to wait after a 503.
constexpr std::string_view kExposedHeaders = "X-Request-Id, Content-Disposition, Retry-After";

// Whether a preflight's comma-separated Access-Control-Request-Headers names
// Idempotency-Key (header names compare case-insensitively).
bool asksForIdempotencyKey(std::string_view requested) {
    constexpr std::string_view key = "idempotency-key";
    for (std::string_view name : platform::text::Split(requested, ",")) {
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name.size() != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == key[i];
        if (same) return true;
    }
    return false;
}

}  // namespace

platform::http::Handler CORSMiddleware() {
    return [](platform::http::Context& c) {
        c.setHeader("Access-Control-Allow-Origin", "*");
        c.setHeader("Access-Control-Allow-Credentials", "true");
        // Front ends are built against exactly this list, so it stays as it
        // is; only a preflight that asks for the retry key gets it added, or
        // browsers could never send one cross-origin.
        const bool preflightForKey = c.request().method == "OPTIONS" &&
                                     asksForIdempotencyKey(c.request().header("Access-Control-Request-Headers"));
        c.setHeader("Access-Control-Allow-Headers", preflightForKey ? std::string(kAllowedHeaders) + ", Idempotency-Key"
                                                                    : std::string(kAllowedHeaders));
        // Likewise for the methods: DELETE is not in the list, so only a
        // preflight for a DELETE (the deactivation) gets it added.
        const bool preflightForDelete =
            c.request().method == "OPTIONS" && c.request().header("Access-Control-Request-Method") == "DELETE";
        c.setHeader("Access-Control-Allow-Methods",
                    preflightForDelete ? "POST, OPTIONS, GET, PUT, DELETE" : "POST, OPTIONS, GET, PUT");
        c.setHeader("Access-Control-Expose-Headers", std::string(kExposedHeaders));
        if (c.request().method == "OPTIONS") c.answerEmpty(204);
    };
}

}  // namespace middleware
