#include "pkg/services/users.hpp"

#include <optional>
#include <string_view>

#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/password/password.hpp"
#include "pkg/services/locks.hpp"
#include "pkg/services/services.hpp"
#include "pkg/platform/log/log.hpp"

namespace services {
namespace {

using platform::orm::Ident;

// Runs on every guarded request, so it reads the one column it needs by key.
constexpr std::string_view kActiveById = R"(SELECT "is_active" FROM "users" WHERE "id" = $1)";

// The query layer drops NUL characters from every text it stores or
// compares; doing it here first makes the answer show what was stored.
void dropNul(std::string& s) { std::erase(s, '\0'); }

}  // namespace

models::User UsersService::NewUser() const {
    models::User u;
    u.Init(clock_);
    u.IsActive = true;
    return u;
}

namespace {

models::Exception tooMany(long retryAfter) { return {models::errors::TooManyLoginAttempts, retryAfter}; }

}  // namespace

models::Outcome<models::UserReturnInfo> UsersService::Create(models::User user, std::string_view address) const {
    // Counted before the hash, which is what a flood of registrations costs.
    if (auto r = throttle_.Register(address); r.error) {
        return Unavailable(r.error);
    } else if (r.retryAfter) {
        return tooMany(*r.retryAfter);
    }
    dropNul(user.Id);
    dropNul(user.Username);
    dropNul(user.Email);

    // bcrypt takes tens of milliseconds: hash before a connection is held.
    // bcrypt would see only the text before a NUL, so such a password is
    // never hashed at all.
    const bool passwordHasNul = user.Password.find('\0') != std::string::npos;
    std::optional<std::string> hashed;
    if (!passwordHasNul) hashed = platform::password::hash(user.Password);

    Tx t = Begin(db_);
    if (!t) return t.refusal();
    platform::pg::Executor& tx = *t.tx;

    // The table has no uniqueness constraint on username or email, so two
    // registrations of one name could both pass the existence test. Every
    // registration takes this transaction-scoped lock before that test; it
    // is released by the commit, after which the next registration's test
    // sees the new row.
    if (auto lock = tx.exec({std::string(locks::kRegistrationSql.view()), {}}).error) {
        platform::log::LogError(lock.message);
        return models::errors::DatabaseUnavailable;
    }

    // No row is nobody found; a failure of the database is not.
    models::User found;
    auto lookup = platform::orm::model(tx, found)
                      .where("? = ?", Ident{"username"}, user.Username)
                      .whereOr("? = ?", Ident{"email"}, user.Email)
                      .limit(1)
                      .select();
    if (DatabaseFailed(lookup)) return models::errors::DatabaseUnavailable;
    if (!found.Username.empty() || !found.Email.empty()) return models::errors::UserAlreadyExists;

    if (passwordHasNul) return models::errors::ErrorCreatingUser;
    if (hashed) {
        user.Password = std::move(*hashed);
    } else {
        // The insert then fails on the empty password column.
        platform::log::LogError("could not hash the password");
        user.Password.clear();
    }

    // The schema refuses an empty username, email or password.
    if (auto err = platform::orm::model(tx, user).insert()) {
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        return models::errors::ErrorCreatingUser;
    }
    // A commit that keeps nothing must not be answered as a new account.
    if (auto e = Finish(t); e.refused()) return e.refusal();
    return user.Payload();
}

models::Outcome<models::Token> UsersService::Login(const models::Login& login, std::string_view address) const {
    // One statement finds the account and counts the attempt as a failure
    // until its password is known to match; a blocked one goes no further.
    auto attempt = throttle_.Begin(login.Email, address);
    if (DatabaseFailed(attempt.error)) return models::errors::DatabaseUnavailable;
    if (attempt.error) return models::errors::EmailNotFound;
    if (attempt.retryAfter) return tooMany(*attempt.retryAfter);
    if (!attempt.account || attempt.account->Email.empty()) return models::errors::EmailNotFound;
    const models::User& user = *attempt.account;
    if (!user.IsActive) return models::errors::UserDeactivated;
    if (!platform::password::verify(login.Password, user.Password)) return models::errors::IncorrectPassword;
    // The password matched: the attempt is given back. Failing that, the
    // login still stands; the account merely keeps one failure too many.
    if (auto e = throttle_.Succeeded(attempt, address)) platform::log::LogError(e.message);

    auto [token, why] = CreateToken(user, login.RememberMe, accessSecret_, clock_);
    if (token.empty()) platform::log::LogError(why);
    return models::Token{std::move(token)};
}

models::Outcome<models::MessageResponse> UsersService::Deactivate(const models::Auth& caller) const {
    Tx t = Begin(db_);
    if (!t) return t.refusal();
    platform::pg::Executor& tx = *t.tx;

    models::User user;
    user.Id = caller.Id;
    if (auto err = platform::orm::model(tx, user).wherePK().select()) {
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        return models::errors::UserNotFound;
    }
    // Every field is written back as read; the false flag goes out as NULL
    // and reads back as false.
    user.IsActive = false;
    if (auto err = platform::orm::model(tx, user).wherePK().update().error) {
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        return models::errors::CouldNotDeactivate;
    }
    if (auto e = Finish(t); e.refused()) return e.refusal();
    return models::MessageResponse{"User successfully deactivated."};
}

Admission UsersService::Admit(std::string_view token) const {
    return services::Admit(db_, token, accessSecret_, clock_);
}

std::optional<AccountLookup> UsersService::LookupAccount(std::string_view token) const {
    return services::LookupAccount(token, accessSecret_, clock_);
}

std::optional<std::string> UsersService::AdmitAhead(std::string_view token, std::function<bool(Access)> decide) const {
    auto lookup = LookupAccount(token);
    if (!lookup) return std::nullopt;
    std::string id = lookup->id;
    platform::pg::sendAhead(db_, std::move(lookup->statement),
                            [decide = std::move(decide), id](const platform::pg::Outcome& o) {
                                return decide(AdmitLookedUp(o, id).access);
                            });
    return id;
}

void SettleAdmission() { platform::pg::settleAhead(); }

SignedToken CreateToken(const models::User& user, bool rememberMe, std::string_view secret,
                        const platform::clock::Clock& clock) {
    if (secret.empty()) return {"", "ACCESS_SECRET is not set"};
    auto token = platform::jwt::createToken(user.Id, rememberMe, secret, clock.now().unix);
    if (!token) return {"", "the token could not be signed"};
    return {std::move(*token), ""};
}

std::optional<platform::jwt::Claims> CheckToken(std::string_view token, std::string_view secret,
                                                const platform::clock::Clock& clock) {
    if (secret.empty()) return std::nullopt;
    return platform::jwt::checkToken(token, secret, clock.now().unix);
}

std::optional<AccountLookup> LookupAccount(std::string_view token, std::string_view secret,
                                           const platform::clock::Clock& clock) {
    auto claims = CheckToken(token, secret, clock);
    if (!claims) return std::nullopt;
    // No stored id is empty or holds a NUL (the query layer drops NULs), and
    // a NUL would cut the bound parameter short: such an id names nobody.
    if (claims->id.empty() || claims->id.find('\0') != std::string::npos) return std::nullopt;
    AccountLookup out{std::move(claims->id), {}};
    out.statement = platform::pg::Read{std::string(kActiveById), {platform::pg::Param{out.id}}};
    return out;
}

Admission AdmitLookedUp(const platform::pg::Outcome& lookup, std::string id) {
    // Only the answer "no such account" (no row) logs the caller out; a
    // lookup that failed for any reason says nothing about the account.
    if (lookup.error) {
        platform::log::LogError(lookup.error.message);
        return {Access::Unavailable, {}};
    }
    const platform::pg::Result& rows = lookup.result;
    if (rows.rows() != 1 || rows.isNull(0, 0) || rows.get(0, 0) != "t") return {};
    return {Access::Granted, std::move(id)};
}

Admission Admit(platform::pg::Executor& db, std::string_view token, std::string_view secret,
                const platform::clock::Clock& clock) {
    auto lookup = LookupAccount(token, secret, clock);
    if (!lookup) return {};
    return AdmitLookedUp(db.exec(lookup->statement), std::move(lookup->id));
}

}  // namespace services
