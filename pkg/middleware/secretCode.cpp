#include "pkg/middleware/secretCode.hpp"

#include <cstdlib>
#include <string_view>

#include "pkg/platform/bind/bind.hpp"
#include "pkg/utl/common/answer.hpp"

namespace middleware {
namespace {

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::optional<models::SecretCodeModel> ExtractCode(platform::http::Context& ctx) {
    models::SecretCodeModel m;
    if (auto err = platform::bind::decodeJSON(ctx.request().body, m)) {
        utl::common::AnswerBindError(ctx, *err);
        return std::nullopt;
    }
    return m;
}

void SecretCode(platform::http::Context& ctx) {
    auto m = ExtractCode(ctx);
    if (!m) return;
    const char* configured = std::getenv("SECRET_CODE");
    if (configured == nullptr || *configured == '\0' || !sameSecret(m->SecretCode, configured)) {
        utl::common::AnswerException(ctx, models::errors::InvalidSecretCode);
        return;
    }
    ctx.set("migrate", std::move(*m));
}

}  // namespace middleware
