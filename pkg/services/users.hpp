#pragma once
// User accounts: registration, login with the bearer token it issues, and
// deactivation of one's own account. Passwords are kept only as bcrypt
// hashes; the answers never carry them.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

struct UsersService {
    platform::pg::Pool* Db = nullptr;
    const platform::clock::Clock* Clock = &platform::clock::systemClock();

    // A fresh account record before the registration body is decoded over
    // it: a new id, both dates now, active.
    models::User NewUser() const;

    // Stores `user` (its password hashed) unless an account already has its
    // username or its email, and answers the public view of what was stored.
    // Refusals: 400101 taken, 400102 not storable (also a password holding
    // NUL), 503001 the database failed (also on the commit).
    std::pair<models::UserReturnInfo, models::Exception> Create(models::User user) const;

    // Checks email, active flag and password, in that order, and issues a
    // token (empty when none can be issued; the failure is logged).
    // Refusals: 400103, 400106, 400104, 503001 the lookup failed.
    std::pair<models::Token, models::Exception> Login(const models::Login& login) const;

    // Clears the caller's active flag. Refusals: 404101 no such user,
    // 400105 not written, 503001 the database failed (also on the commit).
    std::pair<models::MessageResponse, models::Exception> Deactivate(const models::Auth& caller) const;
};

// A bearer token for `user` that lives 2 hours, or 48 with `rememberMe`,
// signed with ACCESS_SECRET as it is set now. On failure the token is empty
// and the second text says why.
std::pair<std::string, std::string> CreateToken(const models::User& user, bool rememberMe,
                                                const platform::clock::Clock& clock = platform::clock::systemClock());

}  // namespace services
