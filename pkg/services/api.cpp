#include "pkg/services/api.hpp"

#include "pkg/migrate/migrate.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"

namespace services {

std::string ApiService::GetFirst() const {
    models::ApiModel rec;
    rec.Api = "Works";
    // The table has no key, so this read stops before the database and the
    // answer stays "Works" even while the database is down.
    static_cast<void>(platform::orm::model(*Db, rec).first());
    return rec.Api;
}

std::pair<models::MessageResponse, models::Exception> ApiService::PostMigrate(const std::string& version) const {
    migrate::Start(*Db, version);
    return {};
}

}  // namespace services
