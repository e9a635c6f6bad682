#pragma once
// The bearer guard of the account-bound routes: a request passes only with
// a valid token, signed with ACCESS_SECRET, of an account that exists and is
// active. The caller's identity is left under "auth" as a models::Auth.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace middleware {

// The token of the request's "Authorization: Bearer <token>" header (scheme
// in any letter case, exactly one blank); "" for anything else.
std::string ExtractToken(const platform::http::Request& request);

// Verifies signature (HS256/384/512), structure and the time claims under
// ACCESS_SECRET as it is set now; nullopt when any check fails or the secret
// is unset or empty. The account behind the token is not consulted.
std::optional<platform::jwt::Claims> CheckToken(std::string_view token,
                                                const platform::clock::Clock& clock = platform::clock::systemClock());

// What the guard decides about a token.
enum class Access {
    Granted,      // valid, and its id names an active account
    Denied,       // invalid, or no such account, or a deactivated one
    Unavailable,  // valid, but the lookup of the account failed (for any reason)
};
struct Admission {
    Access access = Access::Denied;
    std::string id;  // the caller's id when granted
};

// CheckToken plus one lookup of the account's active flag by its id on `db`,
// so that a deactivation takes effect at once.
Admission Admit(platform::pg::Executor& db, std::string_view token,
                const platform::clock::Clock& clock = platform::clock::systemClock());

// The guard stage: answers 401 "401001" when denied, 503 "503001" when the
// lookup of the account fails, and otherwise stores models::Auth{id} under
// "auth" and passes the request on.
platform::http::Handler Auth(platform::pg::Pool& pool);
platform::http::Handler Auth(platform::pg::Executor& db, const platform::clock::Clock& clock);

}  // namespace middleware
