#pragma once
// Bearer tokens: compact HMAC-signed JSON Web Tokens. Issued with HS256;
// HS256, HS384 and HS512 are accepted. The key and the current time always
// come from the caller, so these functions are pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::jwt {

// Lifetimes of an issued token, in seconds.
inline constexpr int64_t kLifetime = int64_t{2} * 3600;
inline constexpr int64_t kRememberedLifetime = int64_t{48} * 3600;

// What a verified token tells its caller.
struct Claims {
    // The `id` claim when it is a JSON string; empty when it is absent or of
    // another JSON type.
    std::string id;
    // The `exp` claim in whole seconds when it was tested; nullopt when the
    // token carries none (or zero, or a non-number) and so never expires.
    std::optional<int64_t> exp;
};

// A token for `userId` that expires kLifetime (or kRememberedLifetime)
// seconds after `nowUnixSeconds`. nullopt when the secret is empty or the
// expiry does not fit in 64 bits.
std::optional<std::string> createToken(std::string_view userId, bool rememberMe, std::string_view secret,
                                       int64_t nowUnixSeconds);

// Verifies structure, algorithm, the time claims exp/iat/nbf and the
// signature. nullopt when any of them fails or the secret is empty.
std::optional<Claims> checkToken(std::string_view token, std::string_view secret, int64_t nowUnixSeconds);

// The token of an Authorization header value "Bearer <token>" (scheme in any
// letter case, exactly one blank); "" for anything else.
std::string extractBearer(std::string_view authorizationHeader);

}  // namespace platform::jwt
