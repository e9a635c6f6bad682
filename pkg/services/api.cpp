#include "pkg/services/api.hpp"

#include "pkg/migrate/migrate.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

std::string ApiService::GetFirst() const {
    models::ApiModel rec;
    rec.Api = "Works";
    // The table has no key, so this read stops before the database and the
    // answer stays "Works" even while the database is down.
    static_cast<void>(platform::orm::model(db_, rec).first());
    return rec.Api;
}

bool ApiService::SecretCodeMatches(std::string_view code) const {
    if (secretCode_.empty()) return false;
    const std::string_view want = secretCode_;
    unsigned char diff = code.size() == want.size() ? 0 : 1;
    const size_t n = code.size() < want.size() ? code.size() : want.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(code[i] ^ want[i]);
    return diff == 0;
}

models::Outcome<models::MessageResponse> ApiService::PostMigrate(const std::string& version) const {
    migrate::Start(db_, version);
    return models::MessageResponse{};
}

}  // namespace services
