/*
 * Turns account requests into UsersService calls. Login and registration decode a body first,
 * deactivation takes its account from the caller the guard stored, and the token check maps the
 * service's verdict to a status.
 */
#include "pkg/controllers/auth.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/requests.hpp"

namespace controllers {
namespace {

void postLogin(const services::UsersService& s, platform::http::Context& ctx) {
    models::Login login;
    // Bind has already answered when it returns false, so the handler must just return; a second
    // answer would follow otherwise.
    if (!Bind(ctx, login)) return;
    // The client address goes along because the login limits also count failures per address.
    AnswerOutcome(ctx, s.Login(login, ctx.request().clientAddress));
}

void postRegister(const services::UsersService& s, platform::http::Context& ctx) {
    // The body may replace any of the defaults, the id and dates included.
    models::User user = s.NewUser();
    // Decoding writes over the prepared record, so NewUser has to come first; fields the body
    // leaves out keep their defaults.
    if (!Bind(ctx, user)) return;
    AnswerOutcome(ctx, s.Create(std::move(user), ctx.request().clientAddress));
}

void deactivate(const services::UsersService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Deactivate(Caller(ctx)));
}

void checkToken(const services::UsersService& s, platform::http::Context& ctx) {
    // Only the query string counts here; an Authorization header is ignored.
    switch (s.Admit(ctx.query("token")).access) {
        case services::Access::Granted: return Answer(ctx, 200, models::CheckToken{true});
        // A database failure gets its own error record, so a client does not mistake it for a
        // rejected token.
        case services::Access::Unavailable: return AnswerRefusal(ctx, models::errors::DatabaseUnavailable);
        case services::Access::Denied: break;
    }
    // Reached for a denied token, a missing one included if Admit denies it.
    Answer(ctx, 400, models::CheckToken{false});
}

}  // namespace

platform::http::Handler Login(const services::UsersService& service) {
    return [s = &service](platform::http::Context& ctx) { postLogin(*s, ctx); };
}

platform::http::Handler RegisterAccount(const services::UsersService& service) {
    return [s = &service](platform::http::Context& ctx) { postRegister(*s, ctx); };
}

platform::http::Handler DeactivateAccount(const services::UsersService& service) {
    return [s = &service](platform::http::Context& ctx) { deactivate(*s, ctx); };
}

platform::http::Handler CheckToken(const services::UsersService& service) {
    return [s = &service](platform::http::Context& ctx) { checkToken(*s, ctx); };
}

}  // namespace controllers
