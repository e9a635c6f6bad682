#include "pkg/migrate/migrate.hpp"
#include "pkg/migrate/steps.hpp"

namespace migrate {

platform::pg::Error CreateTableUsers(platform::pg::Pool& db) {
    auto err = detail::createTable<models::User>(db, {.ifNotExists = true, .foreignKeys = false});
    // Sign-in finds the account by email, registration by username or email.
    auto email = detail::ensureIndex(db, "users_email", "users", "\"email\"");
    auto username = detail::ensureIndex(db, "users_username", "users", "\"username\"");
    if (err) return err;
    return email ? email : username;
}

}  // namespace migrate
