#include "pkg/services/services.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/log/log.hpp"
#include "pkg/services/embeds.hpp"

namespace services {
namespace {

constexpr int64_t defaultPage = 1;
constexpr int64_t defaultRpp = 20;
constexpr const char* defaultSort = "date_created DESC";

// rpp * (page - 1); none when it does not fit in a signed 64-bit integer.
std::optional<int64_t> pageOffset(int64_t page, int64_t rpp) {
    int64_t before = 0, offset = 0;
    if (__builtin_sub_overflow(page, int64_t{1}, &before) || __builtin_mul_overflow(rpp, before, &offset))
        return std::nullopt;
    return offset;
}

// Failures of the database itself, by SQLSTATE code or class. Every other
// refusal of the server is about the statement the request made: a value it
// cannot store or compare (bytes that are not UTF-8, a row too large to
// index), a name it cannot resolve, a rule of the schema.
constexpr std::string_view kDatabaseFailures[] = {
    platform::pg::sqlstate::kConnectionException,     // no connection, or it broke
    platform::pg::sqlstate::kAdminShutdown,           // the server is shutting down,
    platform::pg::sqlstate::kCrashShutdown,           // has crashed,
    platform::pg::sqlstate::kCannotConnectNow,        // or is starting up
    platform::pg::sqlstate::kInsufficientResources,   // disk, memory, connection slots
    platform::pg::sqlstate::kSystemError,             // I/O and other system errors
    platform::pg::sqlstate::kInternalError,           // internal errors, corruption
    platform::pg::sqlstate::kReadOnlySqlTransaction,  // a standby during a failover
    platform::pg::sqlstate::kSerializationFailure,
    platform::pg::sqlstate::kDeadlockDetected,
    platform::pg::sqlstate::kLockNotAvailable,        // lock time-out
    platform::pg::sqlstate::kQueryCanceled,           // statement time-out, or cancelled
    platform::pg::sqlstate::kUndefinedTable,          // the schema is missing,
    platform::pg::sqlstate::kInvalidColumnReference,  // or a unique index it relies on
    platform::pg::sqlstate::kInvalidCatalogName,      // the database is missing
    platform::pg::sqlstate::kInvalidAuthorization,    // credentials refused
};

}  // namespace

bool RequestRefused(const platform::pg::Error& e) {
    using Kind = platform::pg::Error::Kind;
    switch (e.kind) {
        case Kind::None:
        case Kind::Connection: return false;
        case Kind::NoRows:
        case Kind::MultipleRows:
        case Kind::NotARelation:
        case Kind::NoPrimaryKey:
        case Kind::Refused:
        case Kind::Discarded:  // the request was refused and answered already
            return true;
        case Kind::Postgres: break;
    }
    // A server error always carries its code; one without cannot be placed.
    if (e.sqlstate.size() != 5) return false;
    for (std::string_view failure : kDatabaseFailures)
        if (e.is(failure)) return false;
    return true;
}

bool DatabaseFailed(const platform::pg::Error& e) {
    if (!e || RequestRefused(e)) return false;
    platform::log::LogError(e.message);
    return true;
}

models::Exception Unavailable(const platform::pg::Error& e) {
    if (e.kind != platform::pg::Error::Kind::Discarded) platform::log::LogError(e.message);
    return models::errors::DatabaseUnavailable;
}

bool ServerRefused(const platform::pg::Error& e) {
    return e.kind == platform::pg::Error::Kind::Postgres && RequestRefused(e);
}

models::Outcome<void> Finish(Tx& t, bool keepNothing) {
    if (t.handover) {
        t.handover->tx = std::move(t.tx);
        t.handover->keepNothing = keepNothing;
        return {};
    }
    if (keepNothing) return {};
    if (platform::pg::Error err = t.tx->commit()) {
        if (err.kind != platform::pg::Error::Kind::Discarded) platform::log::LogError(err.message);
        return models::errors::DatabaseUnavailable;
    }
    return {};
}

namespace {
void completeParams(models::Params& params) {
    if (params.Page == 0) params.Page = defaultPage;
    if (params.Rpp == 0) params.Rpp = defaultRpp;
    if (params.SortBy.empty()) params.SortBy = defaultSort;
}
}  // namespace

std::optional<int64_t> ListsThroughCursor(models::Params& params) {
    completeParams(params);
    if (params.Rpp <= kListBatch) return std::nullopt;
    const std::optional<int64_t> offset = pageOffset(params.Page, params.Rpp);
    if (!offset || *offset < 0) return std::nullopt;
    return offset;
}

void AddCursorTerms(platform::orm::QueryBase& query, const models::Params& params, int64_t offset) {
    query.limit(params.Rpp);
    query.offset(offset);
    query.order(params.SortBy);
    Embed(query, params.Embed);
}

platform::pg::Error RunListing(platform::orm::QueryBase& query, models::Params& params) {
    completeParams(params);

    const std::optional<int64_t> offset = pageOffset(params.Page, params.Rpp);
    const bool offsetFits = offset.has_value();
    // A negative rpp reads no page, so its offset never matters.
    const bool pageRefused = !offsetFits && params.Rpp > 0;
    // With a negative limit select-and-count runs the count alone: a page
    // whose offset cannot be written is then answered with the true count
    // and no rows, as any other page the database refuses.
    query.limit(pageRefused ? -1 : params.Rpp);
    query.offset(offset.value_or(0));
    query.order(params.SortBy);
    Embed(query, params.Embed);

    int64_t count = 0;
    platform::pg::Error err = query.selectAndCount(count);
    params.TotalRecords = count;
    if (!err && pageRefused) {
        err.kind = platform::pg::Error::Kind::Refused;
        err.message = "the page offset rpp * (page - 1) is out of range: page " + std::to_string(params.Page) +
                      ", rpp " + std::to_string(params.Rpp);
    }
    if (err && err.kind != platform::pg::Error::Kind::Discarded) platform::log::LogError(err.message);
    return err;
}

}  // namespace services
