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
#include "pkg/services/listing.hpp"
#include "pkg/services/services.hpp"

namespace services {

template <class Entity, class Body>
class CatalogueService {
public:
    using BodyType = Body;

    CatalogueService(platform::pg::Pool& db, const platform::clock::Clock& clock, StreamPlaces& places)
        : db_(db), clock_(clock), places_(places) {}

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

    // Writes every entry, in the database's own order, to `emit`: a bare
    // array, or null when nothing was read. The entries have no relations,
    // so any `embed` makes the read fail and the list empty. The table is
    // read a batch at a time through a cursor; a table longer than one
    // batch is written as it is read and takes one of `places` for
    // `caller` (429001 when none is free). Answers the refusal when
    // nothing went out.
    models::Outcome<void> GetAll(const models::Auth& caller, std::string_view embed, const EmitPiece& emit) const {
        namespace pg = platform::pg;
        std::vector<Entity> list;
        auto whole = [&] {
            platform::json::Writer w;
            if (list.empty()) w.null();
            else models::writeJson(w, list);
            emit(listing::written(w), true);
            return models::Outcome<void>{};
        };
        if (auto probe = platform::orm::model(db_, list); Embed(probe, embed).failure()) return whole();
        auto t = Begin(db_);
        if (!t) return t.refusal();
        auto q = platform::orm::model(*t.tx, list);
        auto [declared, fetched] = t.tx->execBoth(q.cursorStatement("list_rows"), pg::Read{listing::kFetchSql.c_str()});
        pg::Error err = declared.error ? declared.error : q.readFetched(fetched);
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        // A read that failed part-way answers nothing rather than a fragment.
        if (err) list.clear();
        if (static_cast<int64_t>(list.size()) < kListBatch) return whole();

        StreamPlaces::Place place = places_.take(caller.Id);
        if (!place) return models::errors::TooManyRequests;
        if (!emit(listing::batch("[", list), false)) return {};
        for (;;) {
            list.clear();
            if (err = q.readFetched(t.tx->exec(pg::Read{listing::kFetchSql.c_str()})); err) return Unavailable(err);
            if (list.empty()) break;
            if (!emit(listing::batch(",", list), false)) return {};
            if (static_cast<int64_t>(list.size()) < kListBatch) break;
        }
        emit("]", true);
        return {};
    }

private:
    platform::pg::Pool& db_;
    const platform::clock::Clock& clock_;
    StreamPlaces& places_;
};

}  // namespace services
