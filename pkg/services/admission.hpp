#pragma once
// What the bearer guard asks of the users service, in terms that do not
// reach the database layer: whether a token's account is admitted, the
// account's lookup travelling with the request's first database work.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace services {

// What is decided about a bearer token.
enum class Access {
    Granted,      // valid, and its id names an active account
    Denied,       // invalid, or no such account, or a deactivated one
    Unavailable,  // valid, but the lookup of the account failed (for any reason)
};
struct [[nodiscard]] Admission {
    Access access = Access::Denied;
    std::string id;  // the caller's id when granted
};

// The guard's side of the users service (UsersService is the one there is).
class BearerAdmission {
public:
    // The guard's admission without a round trip of its own: nullopt when
    // the token is refused at once; otherwise the caller's id, and the
    // account lookup goes with the request's first database work, where
    // `decide` gets its verdict (never Granted with another id) and says
    // whether the request goes on.
    virtual std::optional<std::string> AdmitAhead(std::string_view token, std::function<bool(Access)> decide) const = 0;

protected:
    BearerAdmission() = default;
    BearerAdmission(const BearerAdmission&) = default;
    BearerAdmission& operator=(const BearerAdmission&) = default;
    ~BearerAdmission() = default;
};

// Sends a lookup AdmitAhead left pending alone and lets it decide; nothing
// when none is pending. For what answers the request.
void SettleAdmission();

}  // namespace services
