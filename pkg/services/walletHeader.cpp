// The wallet header: catch-up, the sums of the stored rows, next month's
// projection and the fold.
#include "pkg/services/walletHeader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/models/subscriptions.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/sqlText.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/wallets.hpp"

namespace services {
namespace {

using platform::clock::Time;

}  // namespace

MonthBounds MonthBoundsAt(const Time& now) {
    return {platform::clock::firstOfMonth(now, 0), platform::clock::firstOfMonth(now, 1),
            platform::clock::firstOfMonth(now, 2)};
}

float SignedAmount(float amount, const std::optional<models::TransactionType>& type) {
    return type && type->Type == "expense" ? -amount : amount;
}

void addWhere(std::vector<models::WalletTransactions>& wallets, std::string_view walletId, models::DatedAmount t) {
    // A user keeps a handful of wallets; comparing ids one by one is enough.
    for (auto& g : wallets)
        if (g.WalletId == walletId) {
            g.Transactions.push_back(t);
            return;
        }
    models::WalletTransactions g;
    g.WalletId = std::string(walletId);
    g.Transactions.push_back(t);
    wallets.push_back(std::move(g));
}

void ProjectNextMonth(const std::vector<models::Subscription>& subs, const MonthBounds& b,
                      std::vector<models::WalletTransactions>& wallets) {
    for (const auto& s : subs) {
        const float amount = SignedAmount(s.Amount, s.TransactionType);
        models::Walk(s.StartDate, models::StopDate(s, b.FirstOfMonthAfterNext), models::StepOf(s), [&](const Time& d) {
            if (d >= b.FirstOfNextMonth) addWhere(wallets, s.WalletID, {d, amount});
        });
    }
}

void SumPeriods(models::WalletTransactions& g, const MonthBounds& b) {
    for (const auto& t : g.Transactions) {
        const Time& d = t.TransactionDate;
        if (d < b.FirstOfMonth) g.LastMonth += t.Amount;
        else if (d < b.FirstOfNextMonth) g.CurrentBalance += t.Amount;
        else if (d < b.FirstOfMonthAfterNext) g.NextMonth += t.Amount;
    }
}

models::WalletHeader Fold(const std::vector<models::WalletTransactions>& wallets) {
    models::WalletHeader h;
    for (const auto& g : wallets) {
        h.LastMonth = h.LastMonth + g.LastMonth;
        h.CurrentBalance = (g.CurrentBalance + g.LastMonth) + h.CurrentBalance;
        h.NextMonth = ((g.NextMonth + g.CurrentBalance) + g.LastMonth) + h.NextMonth;
    }
    return h;
}

namespace {

// The caller's stored transactions (of one wallet when walletId is set),
// summed by PostgreSQL per wallet and period: sum(real) adds in single
// precision, one row after the other in the order the scan returns them, so
// the sums are those of the row-by-row fold, and no row travels to us.
//
// That order is the order of the rows in the table, as a bitmap scan
// visits them: by the place of each row's index entry, whatever order the
// index keeps its entries in (a row edited in place, without a new index
// entry, keeps the place it was first written at). A plain or index-only
// scan would return them in the order of the index it walks, and the index
// on the wallet and its creation date keeps them in creation order. The
// plan settings below leave the planner bitmap scans only, with memory
// enough that each page of the table stays one entry of the bitmap (a page
// it had to give up on would be read in its own order), and no parallel
// plan (which would split the rows among workers and merge partial sums)
// nor a synchronized scan (which starts a large table's scan wherever
// another scan has got to), should a table scan be all there is.
//
// Each wallet's rows are summed by a plain aggregate of their own, one
// wallet after the other: a grouped aggregate would hash or sort every row
// by its wallet (a sort is not stable), which costs as much as the sums.
// With several wallets, they are folded in the order of their first row in
// the table, min(ctid), whatever plan ran. It costs a little per row, so it
// is left out when at most one wallet can come back (one asked for, or
// only one owned).
//
// The sign is the row's type code, looked up once for all rows as the ids
// of the expense types rather than joined: a transaction without a type,
// or with one that is not "expense", adds. Rows without a date count as
// earliest, as the zero instant they read back as.
//
// The caller's rows as the sums take them: wallet, signed amount, date, and
// the row's place in the table when `placed`.
std::string rowsSql(const std::string& where, bool placed) {
    return std::string(
               "SELECT \"t\".\"wallet_id\", "
               "CASE WHEN \"t\".\"transaction_type_id\" = ANY(ARRAY(SELECT \"id\" FROM \"transactionTypes\" "
               "WHERE \"type\" = 'expense')) THEN -coalesce(\"t\".\"amount\", 0) "
               "ELSE coalesce(\"t\".\"amount\", 0) END AS \"s\", "
               "\"t\".\"transaction_date\" AS \"d\"") +
           (placed ? ", \"t\".\"ctid\" AS \"p\"" : "") + " FROM \"transactions\" AS \"t\" WHERE " + where;
}
// One row per wallet of the caller (the one asked for when oneWallet, as
// $5): its id, the three period sums (null without rows in the period) and
// its first row's place in the table (null without rows, or when not
// `placed`).
std::string sumSql(bool oneWallet, bool placed) {
    return std::string(
               "SELECT \"w\".\"id\", \"s\".\"l\", \"s\".\"c\", \"s\".\"n\", \"s\".\"f\" FROM \"wallets\" AS \"w\" "
               "CROSS JOIN LATERAL (SELECT "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" IS NULL OR \"r\".\"d\" < $2) AS \"l\", "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" >= $2 AND \"r\".\"d\" < $3) AS \"c\", "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" >= $3 AND \"r\".\"d\" < $4) AS \"n\", ") +
           (placed ? "min(\"r\".\"p\")" : "NULL::tid") + " AS \"f\" FROM (" +
           rowsSql("\"t\".\"wallet_id\" = \"w\".\"id\"", placed) + ") AS \"r\") AS \"s\" WHERE \"w\".\"user_id\" = $1" +
           (oneWallet ? " AND \"w\".\"id\" = $5" : "");
}
const std::string kSumOne = sumSql(true, false), kSumOnly = sumSql(false, false), kSumMany = sumSql(false, true);

// The server refuses to add floats past their range (numeric value out of
// range) where the fold reaches an infinity, which the answer then writes
// as null. For that rare case the rows come here through a cursor, a batch
// at a time, so memory stays flat whatever the history holds: all of the
// caller's wallets in one bitmap scan, each wallet's rows in the order the
// sums take them, with their places to order the wallets as the sums do.
const std::string kCallersWallets = "ARRAY(SELECT \"id\" FROM \"wallets\" WHERE \"user_id\" = $1)";
const std::string kDeclareAll = "DECLARE \"header_rows\" NO SCROLL CURSOR FOR " +
                                rowsSql("\"t\".\"wallet_id\" = ANY(" + kCallersWallets + ")", true);
const std::string kDeclareOne =
    "DECLARE \"header_rows\" NO SCROLL CURSOR FOR " +
    rowsSql("\"t\".\"wallet_id\" = $2 AND \"t\".\"wallet_id\" = ANY(" + kCallersWallets + ")", true);
// Rows the fold reads at a time: four short columns each.
constexpr int64_t kFoldBatch = 10000;
constexpr auto kFetchSql = sql::Join("FETCH FORWARD ", sql::Decimal<kFoldBatch>(), " FROM \"header_rows\"");

// Bitmap scans only, exact to the row, serial, no synchronized scans: see
// rowsSql. An exact bitmap takes about 64 bytes per page of the table it
// covers (the usual 4 MB of work_mem keep it exact up to 512 MB of a
// wallet's pages), and only as much as it covers. Turning the other scans
// off makes the planner's costs huge, which would have every header
// compiled to machine code first (hundreds of milliseconds); the statement
// is cheap enough without. A plan made for the caller at hand costs a
// millisecond; a plan cached for the average user can cost far more. One
// statement, as SET LOCAL of each.
const std::string kPlanSql =
    "SELECT set_config('max_parallel_workers_per_gather', '0', true), set_config('jit', 'off', true), "
    "set_config('plan_cache_mode', 'force_custom_plan', true), "
    "set_config('enable_seqscan', 'off', true), set_config('enable_indexscan', 'off', true), "
    "set_config('enable_bitmapscan', 'on', true), set_config('synchronize_seqscans', 'off', true), "
    "set_config('work_mem', '1GB', true)";
constexpr int kPlanColumns = 8;
// The same, for all of the caller's wallets: it also tells whether the
// caller owns more than one (the last column), which decides whether the
// wallets need ordering, without a round trip of its own.
const std::string kPlanCountSql =
    kPlanSql + ", (SELECT count(*) FROM (SELECT 1 FROM \"wallets\" WHERE \"user_id\" = $1 LIMIT 2) AS \"w\")";

// A sum as read; none when the text is not a number.
std::optional<float> readSum(const platform::pg::Result& r, int row, int col) {
    // A period without rows has no sum: 0, where the fold starts. 0 + s
    // also turns the -0 of a lone zero expense into the 0 the fold gives.
    if (r.isNull(row, col)) return 0.0f;
    const std::string text(r.get(row, col));
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return 0.0f + v;
}

// A row's place in the table, (block, line) as ctid reads: rows compare in
// the order a scan of the table meets them.
using TablePlace = std::pair<uint64_t, uint64_t>;
bool parseTablePlace(std::string_view text, TablePlace& into) {
    if (text.size() < 5 || text.front() != '(' || text.back() != ')') return false;
    const char* p = text.data() + 1;
    const char* end = text.data() + text.size() - 1;
    auto block = std::from_chars(p, end, into.first);
    if (block.ec != std::errc() || block.ptr == end || *block.ptr != ',') return false;
    auto line = std::from_chars(block.ptr + 1, end, into.second);
    return line.ec == std::errc() && line.ptr == end;
}

// How summing in the database went: the sums are in; a sum went past the
// float range (the server refuses that); or a statement failed otherwise.
enum class [[nodiscard]] Summed{Done, Overflow, Failed};

// The period sums per wallet, in order of their first row in the table,
// into `wallets`.
Summed sumInDatabase(platform::pg::Pool& db, const models::Auth& caller, const std::string& walletId,
                     const MonthBounds& b, std::vector<models::WalletTransactions>& wallets) {
    namespace pg = platform::pg;
    auto [tx, err] = db.begin();
    if (err || !tx) return Summed::Failed;
    pg::Read st{kSumOne,
                {pg::Param{caller.Id}, pg::Param{platform::clock::formatPgUTC(b.FirstOfMonth)},
                 pg::Param{platform::clock::formatPgUTC(b.FirstOfNextMonth)},
                 pg::Param{platform::clock::formatPgUTC(b.FirstOfMonthAfterNext)}}};
    pg::Outcome out;
    if (!walletId.empty()) {
        // Nothing to decide first: the settings and the sums go in one round
        // trip, the sums planned after the settings took effect.
        st.params.push_back(pg::Param{walletId});
        auto [plan, sums] = tx->execBoth(pg::Read{kPlanSql}, st);
        if (plan.error) return Summed::Failed;
        out = std::move(sums);
    } else {
        auto plan = tx->exec(pg::Read{kPlanCountSql, {pg::Param{caller.Id}}});
        if (plan.error || plan.result.rows() != 1 || plan.result.cols() != kPlanColumns + 1) return Summed::Failed;
        const auto count = plan.result.get(0, kPlanColumns);
        st.sql = count != "1" && count != "0" ? kSumMany : kSumOnly;
        out = tx->exec(st);
    }
    // A second wallet made since the count: the wallets need ordering after all.
    if (!out.error && st.sql == kSumOnly && out.result.rows() > 1) {
        st.sql = kSumMany;
        out = tx->exec(st);
    }
    if (out.error) return out.error.is(pg::sqlstate::kNumericValueOutOfRange) ? Summed::Overflow : Summed::Failed;
    const pg::Result& r = out.result;
    const bool placed = st.sql == kSumMany;
    std::vector<std::pair<TablePlace, models::WalletTransactions>> found;
    for (int i = 0; i < r.rows(); ++i) {
        TablePlace first;
        if (placed) {
            // A wallet without rows is met nowhere: it has no record.
            if (r.isNull(i, 4)) continue;
            if (!parseTablePlace(r.get(i, 4), first)) return Summed::Failed;
        }
        // Unordered, it is the only record: its zero sums are then what a
        // record made for its projected occurrences would start from.
        models::WalletTransactions g;
        g.WalletId = std::string(r.get(i, 0));
        const std::optional<float> last = readSum(r, i, 1), current = readSum(r, i, 2), next = readSum(r, i, 3);
        if (!last || !current || !next) return Summed::Failed;
        g.LastMonth = *last;
        g.CurrentBalance = *current;
        g.NextMonth = *next;
        found.emplace_back(first, std::move(g));
    }
    // A handful of wallets: ordered here rather than by a sort in the plan.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [first, g] : found) wallets.push_back(std::move(g));
    return tx->commit() ? Summed::Failed : Summed::Done;
}

// The same sums, folded here row by row in the order the server returns
// the rows (table order, under the same plan settings); false when a
// statement failed.
bool sumInService(platform::pg::Pool& db, const models::Auth& caller, const std::string& walletId, const MonthBounds& b,
                  std::vector<models::WalletTransactions>& wallets) {
    namespace pg = platform::pg;
    auto [tx, err] = db.begin();
    if (err || !tx) return false;
    if (tx->exec(pg::Read{kPlanSql}).error) return false;
    pg::Read declare{walletId.empty() ? kDeclareAll : kDeclareOne, {pg::Param{caller.Id}}};
    if (!walletId.empty()) declare.params.push_back(pg::Param{walletId});
    if (tx->exec(declare).error) return false;
    // Wallets with their first row's place, in order of first appearance.
    std::vector<std::pair<TablePlace, models::WalletTransactions>> found;
    for (;;) {
        auto out = tx->exec(pg::Read{kFetchSql.c_str()});
        if (out.error) return false;
        const pg::Result& r = out.result;
        if (r.rows() == 0) break;
        for (int i = 0; i < r.rows(); ++i) {
            const std::string_view id = r.get(i, 0);
            TablePlace place;
            if (!parseTablePlace(r.get(i, 3), place)) return false;
            size_t k = 0;
            while (k < found.size() && found[k].second.WalletId != id) ++k;
            if (k == found.size()) {
                found.emplace_back(place, models::WalletTransactions{});
                found.back().second.WalletId = std::string(id);
            }
            found[k].first = std::min(found[k].first, place);
            models::WalletTransactions* g = &found[k].second;
            const std::optional<float> amount = readSum(r, i, 1);
            if (!amount) return false;
            std::optional<Time> d;
            if (!r.isNull(i, 2)) {
                d = platform::clock::parsePgTimestamptz(r.get(i, 2));
                if (!d) return false;
            }
            if (!d || *d < b.FirstOfMonth) g->LastMonth += *amount;
            else if (*d < b.FirstOfNextMonth) g->CurrentBalance += *amount;
            else if (*d < b.FirstOfMonthAfterNext) g->NextMonth += *amount;
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [first, g] : found) wallets.push_back(std::move(g));
    return !tx->commit();
}

}  // namespace

models::Outcome<models::WalletHeader> WalletService::GetHeader(const models::Auth& caller,
                                                               const std::string& walletId) const {
    // The catch-up stores in a transaction of its own, so that its locks are
    // given back before the history is read: concurrent headers and lists
    // of one user run side by side.
    std::vector<models::Subscription> subs;
    {
        auto tx = Begin(db_);
        if (!tx) return tx.refusal();
        if (platform::pg::Error err = owned::ReadSubscriptions(*tx.tx, caller, walletId, subs)) {
            if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
            // A walletId the server cannot even compare names no wallet of
            // the caller's: nothing to read, three zeros.
            models::WalletHeader h;
            h.WalletId = walletId;
            h.Currency = "USD";
            return h;
        }
        // The catch-up works on copies: the projection below walks the
        // subscriptions as they were read.
        std::vector<models::Subscription> due;
        for (const auto& s : subs) {
            models::Subscription copy = s;
            if (models::HasNew(copy, clock_)) due.push_back(std::move(copy));
        }
        bool keepNothing = false;
        if (!due.empty()) {
            if (platform::pg::Error err = subscriptions_.LockForCatchUp(*tx.tx, caller, walletId)) {
                if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
                keepNothing = true;
            }
            for (auto& copy : due) {
                if (keepNothing) break;
                // A catch-up the server refused keeps nothing; the header
                // is then summed from what was stored before.
                const platform::pg::Error err = subscriptions_.SubToTrans(copy, *tx.tx);
                if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
                keepNothing = static_cast<bool>(err);
            }
        }
        if (auto e = Finish(tx, keepNothing); e.refused()) return e.refusal();
    }
    const MonthBounds bounds = MonthBoundsAt(clock_.now());

    std::vector<models::WalletTransactions> wallets;
    if (const Summed summed = sumInDatabase(db_, caller, walletId, bounds, wallets); summed != Summed::Done) {
        wallets.clear();
        if (summed == Summed::Failed || !sumInService(db_, caller, walletId, bounds, wallets))
            return models::errors::DatabaseUnavailable;
    }
    // Next month's occurrences come after the stored rows of their wallet,
    // and continue its sums from there.
    ProjectNextMonth(subs, bounds, wallets);
    for (auto& g : wallets) SumPeriods(g, bounds);

    models::WalletHeader h = Fold(wallets);
    h.WalletId = walletId;
    h.Currency = "USD";
    return h;
}

}  // namespace services
