// The public view of a user account.
#include "pkg/models/entities.hpp"

namespace models {

UserReturnInfo User::Payload() const {
    UserReturnInfo u;
    u.Id = Id;
    u.DateCreated = DateCreated;
    u.DateUpdated = DateUpdated;
    u.Username = Username;
    u.Email = Email;
    return u;
}

}  // namespace models
