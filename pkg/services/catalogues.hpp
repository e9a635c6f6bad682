#pragma once
// The two type catalogues (transaction types, subscription types) are one
// shared table each, built alike: add an entry, list every entry. They
// differ only by entity and request body, so both are this one template.
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/embeds.hpp"
#include "pkg/services/services.hpp"

namespace services {

template <class Entity, class Body>
class CatalogueService {
public:
    using BodyType = Body;

    CatalogueService(platform::pg::Pool& db, const platform::clock::Clock& clock) : db_(db), clock_(clock) {}

    // Stores a new entry with the body's name and type, unchecked (duplicates
    // allowed), and answers it as built, also when the schema refuses it (an
    // empty type); refused when the database fails.
    models::Outcome<Entity> New(const Body& body) const {
        Entity e;
        e.Init(clock_);
        e.Name = body.Name;
        e.Type = body.Type;
        const Entity built = e;
        if (DatabaseFailed(platform::orm::model(db_, e).insert())) return models::errors::DatabaseUnavailable;
        return built;
    }

    // Every entry, in the database's own order. The entries have no
    // relations, so any `embed` makes the read fail and the list empty.
    models::Outcome<std::vector<Entity>> GetAll(std::string_view embed) const {
        std::vector<Entity> list;
        auto q = platform::orm::model(db_, list);
        Embed(q, embed);
        auto err = q.select();
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        // A read that failed part-way answers nothing rather than a fragment.
        if (err) list.clear();
        return list;
    }

private:
    platform::pg::Pool& db_;
    const platform::clock::Clock& clock_;
};

}  // namespace services
