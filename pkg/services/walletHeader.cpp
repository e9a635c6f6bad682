// The wallet header: catch-up, the sums of the stored rows, next month's
// projection and the fold.
#include "pkg/services/walletHeader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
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
// precision, one row after the other in the order the join returns them, so
// the sums are those of the row-by-row fold, and no row travels to us.
// With several wallets, row_number() numbers the rows in that order, so the
// wallets can be put in the order of their first row; it costs about as
// much as the sums themselves, so it is left out when at most one wallet
// can come back (one asked for, or only one owned). A parallel plan would
// split the rows among workers and merge partial sums, and a sort before
// the grouping would reorder rows of one wallet (sorts are not stable); the
// transaction that runs this statement rules both out. Rows without a date
// count as earliest, as the zero instant they read back as.
//
// The rows come in the order of the plain read of the caller's
// transactions with their wallets and types, so both joins stay as that
// read has them (a lookup of the expense types instead of the join would be
// cheaper, but the planner may then order the rows otherwise). The sums
// read only columns that the index made for them holds, so a wallet's rows
// need not be fetched from the table.
// The caller's rows as the sums take them: wallet, signed amount, date.
// `param` is the placeholder number of the wallet id when one wallet is asked for.
std::string rowsSql(bool oneWallet, bool numbered, int param) {
    return std::string(
               "SELECT \"transactions\".\"wallet_id\", "
               "CASE WHEN \"transaction_type\".\"type\" = 'expense' THEN -coalesce(\"transactions\".\"amount\", 0) "
               "ELSE coalesce(\"transactions\".\"amount\", 0) END AS \"s\", "
               "\"transactions\".\"transaction_date\" AS \"d\"") +
           (numbered ? ", row_number() OVER () AS \"n\"" : "") +
           " FROM \"transactions\" AS \"transactions\" "
           "JOIN \"wallets\" AS \"wallet\" ON \"wallet\".\"id\" = \"transactions\".\"wallet_id\" "
           "LEFT JOIN \"transactionTypes\" AS \"transaction_type\" "
           "ON \"transaction_type\".\"id\" = \"transactions\".\"transaction_type_id\" "
           "WHERE \"wallet\".\"user_id\" = $1" +
           (oneWallet ? " AND \"transactions\".\"wallet_id\" = $" + std::to_string(param) : std::string());
}
std::string sumSql(bool oneWallet, bool numbered) {
    return std::string(
               "SELECT \"r\".\"wallet_id\", "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" IS NULL OR \"r\".\"d\" < $2), "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" >= $2 AND \"r\".\"d\" < $3), "
               "sum(\"r\".\"s\") FILTER (WHERE \"r\".\"d\" >= $3 AND \"r\".\"d\" < $4), ") +
           (numbered ? "min(\"r\".\"n\")" : "0") + " FROM (" + rowsSql(oneWallet, numbered, 5) +
           ") AS \"r\" GROUP BY \"r\".\"wallet_id\"";
}
const std::string kSumOne = sumSql(true, false), kSumOnly = sumSql(false, false), kSumMany = sumSql(false, true);

// The server refuses to add floats past their range (numeric value out of
// range) where the fold reaches an infinity, which the answer then writes
// as null. For that rare case the rows come here through a cursor, a batch
// at a time, so memory stays flat whatever the history holds.
const std::string kDeclareAll = "DECLARE \"header_rows\" NO SCROLL CURSOR FOR " + rowsSql(false, false, 0);
const std::string kDeclareOne = "DECLARE \"header_rows\" NO SCROLL CURSOR FOR " + rowsSql(true, false, 2);
// Rows the fold reads at a time: three short columns each.
constexpr int64_t kFoldBatch = 10000;
constexpr auto kFetchSql = sql::Join("FETCH FORWARD ", sql::Decimal<kFoldBatch>(), " FROM \"header_rows\"");

// Serial plan, hash grouping (the grouping then takes the rows in the
// order they come): see sumSql. Turning sorts off makes the planner's costs
// huge, which would have every header compiled to machine code first
// (hundreds of milliseconds); the statement is cheap enough without. A plan
// made for the caller at hand (a scan of the whole table for a user who
// holds most of it, the index for everyone else) costs a millisecond; a
// plan cached for the average user can cost far more. One statement, as
// SET LOCAL of each.
const std::string kPlanSql =
    "SELECT set_config('max_parallel_workers_per_gather', '0', true), set_config('enable_sort', 'off', true), "
    "set_config('jit', 'off', true), set_config('plan_cache_mode', 'force_custom_plan', true)";
// The same, for all of the caller's wallets: it also tells whether the
// caller owns more than one (column 4), which decides whether the rows need
// numbering, without a round trip of its own.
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

// How summing in the database went: the sums are in; a sum went past the
// float range (the server refuses that); or a statement failed otherwise.
enum class [[nodiscard]] Summed{Done, Overflow, Failed};

// The period sums per wallet, in order of first appearance, into `wallets`.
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
        if (plan.error || plan.result.rows() != 1 || plan.result.cols() != 5) return Summed::Failed;
        const auto count = plan.result.get(0, 4);
        st.sql = count != "1" && count != "0" ? kSumMany : kSumOnly;
        out = tx->exec(st);
    }
    // A second wallet made since the count: the rows need numbering after all.
    if (!out.error && st.sql == kSumOnly && out.result.rows() > 1) {
        st.sql = kSumMany;
        out = tx->exec(st);
    }
    if (out.error) return out.error.is(pg::sqlstate::kNumericValueOutOfRange) ? Summed::Overflow : Summed::Failed;
    const pg::Result& r = out.result;
    std::vector<std::pair<int64_t, models::WalletTransactions>> numbered;
    for (int i = 0; i < r.rows(); ++i) {
        models::WalletTransactions g;
        g.WalletId = std::string(r.get(i, 0));
        int64_t first = 0;
        const auto n = r.get(i, 4);
        const std::optional<float> last = readSum(r, i, 1), current = readSum(r, i, 2), next = readSum(r, i, 3);
        if (std::from_chars(n.data(), n.data() + n.size(), first).ec != std::errc() || !last || !current || !next)
            return Summed::Failed;
        g.LastMonth = *last;
        g.CurrentBalance = *current;
        g.NextMonth = *next;
        numbered.emplace_back(first, std::move(g));
    }
    // A handful of wallets: ordered here rather than by a sort in the plan.
    std::sort(numbered.begin(), numbered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [first, g] : numbered) wallets.push_back(std::move(g));
    return tx->commit() ? Summed::Failed : Summed::Done;
}

// The same sums, folded here row by row in the order the server returns
// the rows (the same serial plan); false when a statement failed.
bool sumInService(platform::pg::Pool& db, const models::Auth& caller, const std::string& walletId, const MonthBounds& b,
                  std::vector<models::WalletTransactions>& wallets) {
    namespace pg = platform::pg;
    auto [tx, err] = db.begin();
    if (err || !tx) return false;
    if (tx->exec(pg::Read{kPlanSql}).error) return false;
    pg::Read declare{walletId.empty() ? kDeclareAll : kDeclareOne, {pg::Param{caller.Id}}};
    if (!walletId.empty()) declare.params.push_back(pg::Param{walletId});
    if (tx->exec(declare).error) return false;
    for (;;) {
        auto out = tx->exec(pg::Read{kFetchSql.c_str()});
        if (out.error) return false;
        const pg::Result& r = out.result;
        if (r.rows() == 0) break;
        for (int i = 0; i < r.rows(); ++i) {
            const std::string_view id = r.get(i, 0);
            models::WalletTransactions* g = nullptr;
            for (auto& w : wallets)
                if (w.WalletId == id) g = &w;
            if (!g) {
                wallets.push_back({});
                g = &wallets.back();
                g->WalletId = std::string(id);
            }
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
