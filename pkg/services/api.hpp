#pragma once
// The maintenance operations: the liveness value and the migration run.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

struct ApiService {
    platform::pg::Pool* Db = nullptr;

    // "Works", or the first stored liveness value if one could be read.
    std::string GetFirst() const;
    // Runs the migration versions selected by `version`; always answers an
    // empty message: the outcome is in the process output only.
    std::pair<models::MessageResponse, models::Exception> PostMigrate(const std::string& version) const;
};

}  // namespace services
