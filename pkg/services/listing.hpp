#pragma once
// Lists written as they are read. A page of at most one batch is read and
// answered whole, as before; a longer one is read a batch at a time through
// a cursor of the request's transaction, and each batch goes to the reader
// as JSON text before the next is read, so an answer holds one batch in
// memory whatever rpp is. The bytes are those of the whole answer.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/filtered.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/log/log.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/sqlText.hpp"
#include "pkg/services/streams.hpp"

namespace services {

namespace listing {

inline std::string written(platform::json::Writer& w) {
    for (const std::string& note : w.nonFinite()) platform::log::LogError(note);
    return w.take();
}

template <class T>
std::string whole(std::vector<T>& items, const models::Params& params) {
    platform::json::Writer w;
    writeJson(w, models::FilteredResponse<T>{std::move(items), params});
    return written(w);
}

// The items of one batch, comma-separated, with what goes before them.
template <class T>
std::string batch(std::string head, const std::vector<T>& items) {
    platform::json::Writer w;
    for (const T& item : items) writeJson(w, item);
    head += written(w);
    return head;
}

// What follows the items: the answer with no items, from its "items" key on.
inline std::string tail(const models::Params& params) {
    static constexpr std::string_view kNoItems = R"({"items":null)";
    platform::json::Writer w;
    w.beginObject();
    w.key("items");
    w.null();
    models::writeParamMembers(w, params);
    w.endObject();
    std::string all = w.take();
    return "]" + all.substr(kNoItems.size());
}

// Reads the next batch of the cursor.
inline constexpr auto kFetchSql = sql::Join("FETCH FORWARD ", sql::Decimal<kListBatch>(), " FROM \"list_rows\"");

}  // namespace listing

// Reads the page that ListsThroughCursor chose through a cursor of `t` and
// writes it out; `query` is bound to `items` and carries the caller's
// filters. `place` is the stream place the caller took for it before any
// database work; it is given back at once when the first batch shows that
// the page is answered whole. The count runs in `t` after that first
// batch. When the database refuses the page, `t` fails with it: with
// `countApart` the count then runs there, so that the answer has the true
// count as a listing outside a transaction does; without, it is 0, as
// inside a transaction (where the count fails with the page). Finishes `t`
// before the last piece: when the commit fails the answer is 503 if nothing
// went out yet, and cut otherwise. Answers done when the answer went out or
// its reader left, the refusal otherwise.
template <class T>
models::Outcome<void> StreamListing(Tx& t, platform::orm::Query<T>& query, std::vector<T>& items, models::Params params,
                                    int64_t offset, platform::pg::Executor* countApart, StreamPlaces::Place place,
                                    const EmitPiece& emit) {
    namespace pg = platform::pg;
    AddCursorTerms(query, params, offset);
    auto answerWhole = [&](bool keepNothing) -> models::Outcome<void> {
        if (auto e = Finish(t, keepNothing); e.refused()) return e.refusal();
        emit(listing::whole(items, params), true);
        return {};
    };
    if (pg::Error err = query.failure()) {
        // Nothing was sent: no rows, no count.
        platform::log::LogError(err.message);
        return answerWhole(false);
    }
    pg::Transaction& tx = *t.tx;
    const pg::Statement declare = query.cursorStatement("list_rows");
    const pg::Statement count = query.countStatement();
    const pg::Read fetch{listing::kFetchSql.c_str()};
    auto [declared, fetched] = tx.execBoth(declare, fetch);
    pg::Error err = declared.error ? declared.error : query.readFetched(fetched);
    auto readCount = [&](pg::Executor& on) {
        int64_t total = 0;
        pg::Error e = platform::orm::QueryBase::readCount(on.exec(count), total);
        params.TotalRecords = total;
        return e;
    };
    if (err) {
        if (err.kind != pg::Error::Kind::Discarded) platform::log::LogError(err.message);
        if (!RequestRefused(err)) return models::errors::DatabaseUnavailable;
        items.clear();
        if (countApart) {
            // Its connection goes back first: the count may need it.
            static_cast<void>(tx.rollback());
            if (pg::Error ce = readCount(*countApart); ce && !RequestRefused(ce)) return Unavailable(ce);
        }
        return answerWhole(ServerRefused(err));
    }
    // Only when more may follow does the connection stay with this answer
    // while its reader takes it.
    if (static_cast<int64_t>(items.size()) < kListBatch) place = {};
    if (pg::Error ce = readCount(tx); ce) {
        if (!RequestRefused(ce)) return Unavailable(ce);
        // Refused for the request's values, which a count without paging
        // never is: answered as a failed count, 0, as the listing does.
        platform::log::LogError(ce.message);
    }
    if (!place) return answerWhole(false);
    if (!emit(listing::batch(R"({"items":[)", items), false)) return {};
    for (int64_t read = static_cast<int64_t>(items.size()); read < params.Rpp;) {
        items.clear();
        if (err = query.readFetched(tx.exec(fetch)); err) return Unavailable(err);
        if (items.empty()) break;
        read += static_cast<int64_t>(items.size());
        if (!emit(listing::batch(",", items), false)) return {};
        if (static_cast<int64_t>(items.size()) < kListBatch) break;
    }
    items.clear();
    if (auto e = Finish(t); e.refused()) return e.refusal();
    emit(listing::tail(params), true);
    return {};
}

}  // namespace services
