#pragma once
// The bearer guard of the account-bound routes: a request passes only with
// a token the users service admits (valid, signed with the access secret,
// of an account that exists and is active). The caller's identity is left
// under "auth" as a models::Auth.
#include <functional>
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"
#include "pkg/services/admission.hpp"

namespace middleware {

// The token of the request's "Authorization: Bearer <token>" header (scheme
// in any letter case, exactly one blank); "" for anything else.
std::string ExtractToken(const platform::http::Request& request);

// Decides about the token of one request.
using Admitter = std::function<services::Admission(std::string_view token)>;

// The guard stage: answers 401 "401001" when denied, 503 "503001" when the
// lookup of the account fails, and otherwise stores models::Auth{id} under
// "auth" and passes the request on. The first form asks `users`: a token
// that fails verification is refused at once, and the account lookup goes
// with the request's first database work (BearerAdmission::AdmitAhead), whose
// work then counts only when the lookup admits the request. An answer
// before any database work waits for the lookup however it is written
// (platform::http::Context::beforeAnswer).
platform::http::Handler Auth(const services::BearerAdmission& users);
platform::http::Handler Auth(Admitter admit);

}  // namespace middleware
