#pragma once
// What every service shares: opening the database transaction of an
// operation, telling "the database cannot be reached" apart from the
// failures the operations swallow, and reading one page of a listing.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/handover.hpp"

namespace services {

// The transaction of one operation, or why it could not begin (503001, or
// the handover's refusal). Rolls back on every way out unless committed.
struct [[nodiscard]] Tx {
    std::unique_ptr<platform::pg::Transaction> tx;
    Handover* handover = nullptr;  // where Finish leaves the open transaction
    explicit operator bool() const { return tx != nullptr; }
    // Why it did not begin; only when `tx` is null.
    const models::Exception& refusal() const { return whyNot.value(); }

    std::optional<models::Exception> whyNot;
};

// With `within` set, the caller commits (see Handover).
inline Tx Begin(platform::pg::Pool& db, Handover* within = nullptr) {
    auto [tx, err] = db.begin();
    Tx out;
    if (err || !tx) {
        out.whyNot = models::errors::DatabaseUnavailable;
        return out;
    }
    if (within && within->onBegin) {
        if (models::Outcome<void> began = within->onBegin(*tx); began.refused()) {
            out.whyNot = began.refusal();
            return out;
        }
    }
    out.tx = std::move(tx);
    out.handover = within;
    return out;
}

// Whose fault a failure is. A failure of the database itself (no
// connection or a lost one, a server shutting down or out of resources, a
// read-only standby, a serialization failure or deadlock, a time-out, a
// missing schema, refused credentials) is the database's: the operation
// answers 503. Every other refusal is about the statement the request made
// (a value the server cannot hold or compare, a name that resolves to no
// column, a rule of the schema), and so are the query layer's own: no row,
// several rows, no such relation, nothing to set. Each operation answers
// these as it describes.
bool RequestRefused(const platform::pg::Error& e);

// The database failed the statement: the operation answers 503 and must
// not answer anything as stored or as read. The error is logged.
bool DatabaseFailed(const platform::pg::Error& e);

// For a statement no error of which can be the request's: logs the error
// (whatever its kind, but for work the guard discarded, which it answered)
// and answers 503001.
[[nodiscard]] models::Exception Unavailable(const platform::pg::Error& e);

// The server refused the statement for the request's values. The server
// then ends the transaction: nothing of it can be kept any more.
bool ServerRefused(const platform::pg::Error& e);

// Ends an operation's transaction. With `keepNothing` (the server refused
// one of its statements for the request's values, so it would keep nothing
// anyway) it is left to roll back and the operation answers as it does for
// that refusal. Otherwise it commits, and a commit that fails (the
// connection broke, or the server kept nothing) answers 503: an answer of
// success means the work is committed. A transaction begun with a
// Handover is moved there instead, uncommitted, and answers success.
models::Outcome<void> Finish(Tx& t, bool keepNothing = false);

// The entity-independent part of ReadPage: fills in the defaults (page 1,
// rpp 20, "date_created DESC" where the value read is 0 or empty), adds
// limit, offset, the one ordering term and the embedded relations to
// `query`, runs select-and-count (only the count for a negative rpp) and
// writes TotalRecords. An offset that does not fit in 64 bits is refused
// like a page the database refuses: no rows, the true count. The first
// error is logged and returned.
platform::pg::Error RunListing(platform::orm::QueryBase& query, models::Params& params);

// Rows a list reads at a time through a cursor: a page of at most this
// many rows is read and answered whole; a longer one is written as it is
// read (see listing.hpp).
inline constexpr int64_t kListBatch = 1000;

// Fills in the defaults as RunListing does and, when the page is read
// through a cursor (more rows than one batch from an offset the database
// takes), answers its offset rpp * (page - 1); none otherwise.
std::optional<int64_t> ListsThroughCursor(models::Params& params);

// Adds the page's limit, offset, ordering term and embedded relations to a
// query that ListsThroughCursor chose.
void AddCursorTerms(platform::orm::QueryBase& query, const models::Params& params, int64_t offset);

// Runs the listing on `query`, which is bound to `items` and already carries
// the caller's filters (which rows belong to the caller is the calling
// service's business), and moves the rows read into page.Items. Returns
// the first error so that the caller can tell a failed database
// (RequestRefused is false) apart; every error has been logged already.
template <class T>
platform::pg::Error ReadPage(platform::orm::Query<T>& query, std::vector<T>& items, models::FilteredResponse<T>& page) {
    platform::pg::Error err = RunListing(query, page.Params);
    page.Items = std::move(items);
    return err;
}

}  // namespace services
