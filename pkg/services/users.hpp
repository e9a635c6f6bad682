#pragma once
// User accounts: registration, login with the bearer token it issues,
// deactivation of one's own account, and the admission of a bearer token
// (signed with the access secret, of an account that exists and is active)
// that the bearer guard and the token check ask for. Passwords are kept
// only as bcrypt hashes; the answers never carry them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/admission.hpp"
#include "pkg/services/loginThrottle.hpp"

namespace services {

// Verifies signature (HS256/384/512), structure and the time claims under
// `secret`; nullopt when any check fails or the secret is empty (then no
// token is accepted). The account behind the token is not consulted.
std::optional<platform::jwt::Claims> CheckToken(std::string_view token, std::string_view secret,
                                                const platform::clock::Clock& clock);

// CheckToken plus one lookup of the account's active flag by its id on `db`,
// so that a deactivation takes effect at once.
Admission Admit(platform::pg::Executor& db, std::string_view token, std::string_view secret,
                const platform::clock::Clock& clock);

// Admit in two steps, for a caller that sends the account lookup itself
// (the bearer guard, beside the request's first database work): the
// caller's id and the lookup, or nullopt when the token is refused without
// one; then the lookup's outcome decides (a failed lookup is logged).
struct [[nodiscard]] AccountLookup {
    std::string id;
    platform::pg::Statement statement;
};
std::optional<AccountLookup> LookupAccount(std::string_view token, std::string_view secret,
                                           const platform::clock::Clock& clock);
Admission AdmitLookedUp(const platform::pg::Outcome& lookup, std::string id);

// A bearer token for `user` that lives 2 hours, or 48 with `rememberMe`,
// signed with `secret`. On failure (also when the secret is empty: then no
// token is issued) the token is empty and `why` says why.
struct [[nodiscard]] SignedToken {
    std::string token;
    std::string why;
};
SignedToken CreateToken(const models::User& user, bool rememberMe, std::string_view secret,
                        const platform::clock::Clock& clock);

class UsersService : public BearerAdmission {
public:
    // `accessSecret` signs and verifies the bearer tokens; empty: none is
    // issued or accepted.
    UsersService(platform::pg::Pool& db, std::string accessSecret, const platform::clock::Clock& clock,
                 LoginLimits limits = {})
        : db_(db), accessSecret_(std::move(accessSecret)), clock_(clock), throttle_(db, limits) {}

    // A fresh account record before the registration body is decoded over
    // it: a new id, both dates now, active.
    models::User NewUser() const;

    // Stores `user` (its password hashed) unless an account already has its
    // username or its email, and answers the public view of what was stored.
    // Refusals: 429101 `address` used up its registrations (with a
    // registration limit), 400101 taken, 400102 not storable (also a
    // password holding NUL), 503001 the database failed (also on the commit).
    models::Outcome<models::UserReturnInfo> Create(models::User user, std::string_view address = {}) const;

    // Checks the throttle (LoginThrottle, counting the attempt from the
    // client `address`), then email, active flag and password, in that
    // order, and issues a token (empty when none can be issued; the failure
    // is logged). Refusals: 429101 blocked (no password is checked),
    // 400103, 400106, 400104, 503001 the lookup failed.
    models::Outcome<models::Token> Login(const models::Login& login, std::string_view address = {}) const;

    // Clears the caller's active flag. Refusals: 404101 no such user,
    // 400105 not written, 503001 the database failed (also on the commit).
    models::Outcome<models::MessageResponse> Deactivate(const models::Auth& caller) const;

    // Admit on the pool with the access secret and the clock.
    Admission Admit(std::string_view token) const;
    // LookupAccount with the access secret and the clock; the lookup is
    // meant for db().
    std::optional<AccountLookup> LookupAccount(std::string_view token) const;
    platform::pg::Pool& db() const { return db_; }
    // BearerAdmission: the lookup is a platform::pg::sendAhead check on db().
    std::optional<std::string> AdmitAhead(std::string_view token, std::function<bool(Access)> decide) const override;
    // Logins and registrations answered 429101 since start.
    uint64_t Throttled() const { return throttle_.throttled(); }

private:
    platform::pg::Pool& db_;
    std::string accessSecret_;
    const platform::clock::Clock& clock_;
    LoginThrottle throttle_;
};

}  // namespace services
