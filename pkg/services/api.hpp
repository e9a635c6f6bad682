#pragma once
// The maintenance operations: the liveness value, the secret code that
// admits a migration, and the migration run.
#include <string>
#include <string_view>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/outcome.hpp"
namespace platform::pg {
class Pool;
}

namespace services {

class ApiService {
public:
    // `secretCode` admits a migration; empty: every migration is refused.
    ApiService(platform::pg::Pool& db, std::string secretCode) : db_(db), secretCode_(std::move(secretCode)) {}

    // "Works", or the first stored liveness value if one could be read.
    std::string GetFirst() const;
    // Whether `code` is the configured secret code, byte for byte, compared
    // in time that does not depend on where they differ; never when none is
    // configured.
    bool SecretCodeMatches(std::string_view code) const;
    // Runs the migration versions selected by `version`; always answers an
    // empty message: the outcome is in the process output only.
    models::Outcome<models::MessageResponse> PostMigrate(const std::string& version) const;

private:
    platform::pg::Pool& db_;
    std::string secretCode_;
};

}  // namespace services
