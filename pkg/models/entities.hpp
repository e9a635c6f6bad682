#pragma once
// Stored entities (placeholder holding only the user account until the full
// entity set lands).
#include <string>

#include "pkg/platform/clock/time.hpp"

namespace models {

struct BaseModel {
    std::string Id;
    platform::clock::Time DateCreated;
    platform::clock::Time DateUpdated;
};

struct User : BaseModel {
    bool IsActive = false;
    std::string Username;
    std::string Password;
    std::string Email;
};

}  // namespace models
