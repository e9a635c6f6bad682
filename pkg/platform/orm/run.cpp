// Running statements and reading their rows back into records.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/orm/internal.hpp"

namespace platform::orm {

using detail::error;
using detail::store;

namespace {

// Sorts failed inserts for selectOrInsert(). A constraint violation can mean that another session
// has just added the row, so the next select may find it. Errors of a kind other than NoRows and
// Postgres end the loop at once, as does a server error outside these states.
bool retryableInsert(const pg::Error& e) {
    if (e.kind == pg::Error::Kind::NoRows) return true;
    if (e.kind != pg::Error::Kind::Postgres) return false;
    namespace st = pg::sqlstate;
    for (auto s :
         {st::kIntegrityViolation, st::kRestrictViolation, st::kNotNullViolation, st::kForeignKeyViolation,
          st::kUniqueViolation, st::kCheckViolation, st::kExclusionViolation, st::kObjectNotInPrerequisiteState})
        if (e.is(s)) return true;
    return false;
}

// Attempt a (3..5) waits at least 250 ms and less than 250 ms + 250 ms * 2^(a-3), at most 5 s.
std::chrono::microseconds backoff(int attempt) {
    // Attempt 3 draws from 250 up to 500 ms, attempt 4 from 250 up to 750 ms, attempt 5 from 250
    // up to 1250 ms. The random part keeps competing callers from retrying in step. An attempt
    // below 3 would shift by a negative count, which is undefined.
    const int64_t minUs = 250'000;
    const int64_t spanUs = 250'000LL << (attempt - 3);
    std::random_device rd;
    std::uniform_int_distribution<int64_t> d(0, spanUs - 1);
    return std::chrono::microseconds(std::min<int64_t>(minUs + d(rd), 5'000'000));
}

}  // namespace

// Fills either the single record one_ or the list behind list_. The plan's slots stand in the same
// order as the result's columns, each naming a column and the join it belongs to, with -1 for the
// main record. A store() error returns at once, leaving the rows read so far in place.
pg::Error QueryBase::readInto(const pg::Result& r, const Plan& plan) {
    const int rows = r.rows();
    if (one_ && rows == 0) return error(pg::Error::Kind::NoRows, "orm: no rows in result set");
    // An empty list is a success and leaves the list untouched, whereas a single record without a
    // row has just been reported as NoRows.
    if (rows == 0) return {};
    if (static_cast<size_t>(r.cols()) != plan.slots.size())
        return error(pg::Error::Kind::Postgres, "orm: the result has an unexpected number of columns");
    if (!one_) t_->reserve(list_, static_cast<size_t>(rows));
    // One pointer per join, cleared for each row so that a relation record of one row is not
    // reused for the next. The vector keeps its size, which keeps the reference taken in ensure
    // valid through the recursion.
    std::vector<void*> recs(joins_.size());
    for (int row = 0; row < rows; ++row) {
        void* rec = one_ ? one_ : t_->append(list_);
        std::fill(recs.begin(), recs.end(), nullptr);
        // A relation record comes into being with its first non-NULL column,
        // inside its parent (which comes into being with it if need be).
        auto ensure = [&](auto& self, int j) -> void* {
            void*& slot = recs[static_cast<size_t>(j)];
            if (!slot) {
                const Join& jn = joins_[static_cast<size_t>(j)];
                // If join 1 has join 0 as its parent and only join 1 has a value, the recursion
                // first creates join 0 inside rec, then join 1 inside that.
                void* parent = jn.parent < 0 ? rec : self(self, jn.parent);
                slot = jn.rel->emplace(parent);
            }
            return slot;
        };
        for (size_t ci = 0; ci < plan.slots.size(); ++ci) {
            const auto& sl = plan.slots[ci];
            if (!sl.col) continue;
            const int col = static_cast<int>(ci);
            const bool null = r.isNull(row, col);
            void* owner = rec;
            if (sl.join >= 0) {
                // A NULL never creates a relation record. A left join without a match yields only
                // NULLs, so its relation stays absent; once the record exists, later NULLs are
                // stored as zero values.
                owner = null ? recs[static_cast<size_t>(sl.join)] : ensure(ensure, sl.join);
                if (!owner) continue;
            }
            if (auto e = store(*sl.col, owner, null, null ? std::string_view() : r.get(row, col))) return e;
        }
    }
    // Checked after the loop, so the record has already been written from the rows when this error
    // is returned.
    if (one_ && rows > 1) return error(pg::Error::Kind::MultipleRows, "orm: multiple rows in result set");
    return {};
}

pg::Error QueryBase::select() {
    if (failure_) return failure_;
    Plan plan;
    auto out = ex_->exec(selectOf(buildSelect(&plan)));
    if (out.error) return out.error;
    return readInto(out.result, plan);
}

// Writes count only after the number has been parsed; on an error the caller's value stays as it
// was.
pg::Error QueryBase::readCount(const pg::Outcome& o, int64_t& count) {
    if (o.error) return o.error;
    if (o.result.rows() != 1 || o.result.cols() != 1 || o.result.isNull(0, 0))
        return error(pg::Error::Kind::Postgres, "orm: the count returned no value");
    const auto v = o.result.get(0, 0);
    int64_t c = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), c);
    if (r.ec != std::errc()) return error(pg::Error::Kind::Postgres, "orm: the count returned no number");
    count = c;
    return {};
}

pg::Error QueryBase::selectAndCount(int64_t& count) {
    count = 0;
    if (failure_) return failure_;
    const pg::Statement cnt = countStatement();
    // A negative limit asks for the count alone: no select is sent and the records stay untouched.
    if (limit_ < 0) return readCount(ex_->exec(cnt), count);
    Plan plan;
    auto [p, c] = ex_->execBoth(selectOf(buildSelect(&plan)), cnt);
    pg::Error first = p.error ? p.error : readInto(p.result, plan);
    // The count is read even if the rows failed, so a single record with no match gives NoRows
    // together with a valid count. When both fail, the error of the select wins.
    pg::Error ce = readCount(c, count);
    if (!first) first = std::move(ce);
    return first;
}

pg::Error QueryBase::readFetched(const pg::Outcome& fetched) {
    if (fetched.error) return fetched.error;
    if (!cursorPlan_ || one_) return error(pg::Error::Kind::Refused, "orm: rows fetched without a declared cursor");
    return readInto(fetched.result, *cursorPlan_);
}

// Appends the primary key as the last sort term, which makes the choice among equal rows definite:
// an order on "a" becomes "a", then "id". The added term and the limit of 1 stay in the query
// after the call.
pg::Error QueryBase::first() {
    if (failure_) return failure_;
    const Column* k = t_->key();
    if (!k) return error(pg::Error::Kind::NoPrimaryKey, "orm: " + t_->entity + " has no primary key");
    if (!order_.empty()) order_ += ", ";
    order_ += t_->quoted;
    order_ += '.';
    order_ += k->quoted;
    limit_ = 1;
    return select();
}

pg::Error QueryBase::insert(int64_t* affected) {
    if (affected) *affected = 0;
    if (failure_) return failure_;
    if (!one_) return error(pg::Error::Kind::Refused, "orm: insert needs one record");
    std::vector<const Column*> returning;
    pg::Statement st = buildInsert(&returning);
    auto out = ex_->exec(st);
    if (out.error) return out.error;
    if (affected) *affected = out.result.affected();
    if (!returning.empty() && out.result.rows() > 0) {
        Plan plan;
        plan.slots.reserve(returning.size());
        for (const Column* c : returning) plan.slots.push_back({-1, c});
        // Only row 0 is read back, into the record that was inserted, so values set by the server
        // appear in it. The double bound keeps the loop within both the plan and the result.
        for (size_t ci = 0; ci < plan.slots.size() && static_cast<int>(ci) < out.result.cols(); ++ci) {
            const int col = static_cast<int>(ci);
            const bool null = out.result.isNull(0, col);
            if (auto e = store(*plan.slots[ci].col, one_, null, null ? std::string_view() : out.result.get(0, col)))
                return e;
        }
    }
    return {};
}

Updated QueryBase::runUpdate(UpdateKind k) {
    if (failure_) return {0, failure_};
    // All and NotZero need the record as the source of their values; Set does without one.
    if (k != UpdateKind::Set && !one_) return {0, error(pg::Error::Kind::Refused, "orm: update needs one record")};
    // Without a condition the statement would change every row of the table.
    if (where_.empty()) return {0, error(pg::Error::Kind::Refused, "orm: update without a condition")};
    bool emptySet = false;
    pg::Statement st = buildUpdate(k, &emptySet);
    // An empty SET list is a statement the server refuses; not sending it
    // keeps an open transaction usable.
    if (emptySet) return {0, error(pg::Error::Kind::Refused, "orm: update with nothing to set")};
    auto out = ex_->exec(st);
    if (out.error) return {0, out.error};
    return {out.result.affected(), {}};
}

Updated QueryBase::update() { return runUpdate(UpdateKind::All); }
Updated QueryBase::updateNotZero() { return runUpdate(UpdateKind::NotZero); }
Updated QueryBase::updateSet() { return runUpdate(UpdateKind::Set); }

// Alternates select() and insert() for up to five rounds; the flag in the result is true only if
// this call inserted the row. A list query never gets to the insert, because select() reports an
// empty list as success.
SelectedOrInserted QueryBase::selectOrInsert() {
    if (failure_) return {false, failure_};
    pg::Error lastInsert;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // The first two rounds run without a pause, as a lost race is usually settled by the next
        // select. The three later pauses add up to less than 2.5 s.
        if (attempt >= 3) platform::fiber::sleepFor(backoff(attempt));
        pg::Error e = select();
        if (!e) return {false, {}};
        if (e.kind != pg::Error::Kind::NoRows) return {false, e};
        int64_t n = 0;
        pg::Error ie = insert(&n);
        if (!ie) {
            if (n > 0) return {true, {}};
            // An insert can succeed without adding a row, as Postgres does for ON CONFLICT DO
            // NOTHING. That counts as a lost race and goes round again.
            lastInsert = error(pg::Error::Kind::NoRows, "no row inserted");
            continue;
        }
        if (!retryableInsert(ie)) return {false, ie};
        lastInsert = std::move(ie);
    }
    return {false, error(pg::Error::Kind::NoRows,
                         "orm: select found no row after five attempts; last insert: " + lastInsert.message)};
}

}  // namespace platform::orm
