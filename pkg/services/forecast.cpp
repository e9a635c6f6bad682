// The balance forecast: the stored rows summed by PostgreSQL per step, the
// subscriptions' missing occurrences walked here, both into one running sum.
#include "pkg/services/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "pkg/models/subscriptions.hpp"
#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/walletHeader.hpp"

namespace services {
namespace {

using platform::clock::Civil;
using platform::clock::Time;
using platform::clock::Zone;

Time localMidnight(int64_t y, int m, int d) {
    Civil c;
    c.year = y;
    c.month = m;
    c.day = d;
    return platform::clock::fromCivil(c, Zone::local());
}

// The caller's stored rows (of one wallet when $3 is given), summed in
// double precision per step: bucket 0 holds everything before the first
// point, bucket i everything from point i up to point i + 1. A row without
// a date counts as earliest, as the zero instant it reads back as. At most
// one group per point, so memory does not grow with the history.
std::string bucketSql(bool oneWallet) {
    return std::string(
               "SELECT coalesce(width_bucket(\"t\".\"transaction_date\", $2::timestamptz[]), 0), "
               "sum((CASE WHEN \"tt\".\"type\" = 'expense' THEN -coalesce(\"t\".\"amount\", 0) "
               "ELSE coalesce(\"t\".\"amount\", 0) END)::float8) "
               "FROM \"transactions\" AS \"t\" "
               "JOIN \"wallets\" AS \"w\" ON \"w\".\"id\" = \"t\".\"wallet_id\" "
               "LEFT JOIN \"transactionTypes\" AS \"tt\" ON \"tt\".\"id\" = \"t\".\"transaction_type_id\" "
               "WHERE \"w\".\"user_id\" = $1") +
           (oneWallet ? " AND \"t\".\"wallet_id\" = $3" : "") + " GROUP BY 1";
}
const std::string kBucketsAll = bucketSql(false), kBucketsOne = bucketSql(true);

std::string pgArray(const std::vector<Time>& points) {
    std::string a = "{";
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) a.push_back(',');
        a += '"' + platform::clock::formatPgUTC(points[i]) + '"';
    }
    a.push_back('}');
    return a;
}

}  // namespace

std::vector<Time> ForecastBoundaries(const Time& from, const Time& to, models::ForecastStep step, size_t limit) {
    std::vector<Time> out;
    const Civil c = from.in(Zone::local()).civil();
    auto keep = [&](const Time& p) {
        if (p <= from) return true;  // not yet after `from`: go on
        if (p > to || out.size() > limit) return false;
        out.push_back(p);
        return true;
    };
    if (step == models::ForecastStep::Month) {
        const Time base = from.in(Zone::local());
        for (int k = 1;; ++k)
            if (!keep(platform::clock::firstOfMonth(base, k))) break;
        return out;
    }
    // Days are counted on the civil calendar and each midnight read anew
    // in the local zone, so days of 23 or 25 hours keep their midnights.
    int64_t day = platform::clock::daysFromCivil(c.year, c.month, c.day);
    if (step == models::ForecastStep::Week) {
        // 1970-01-01 was a Thursday: Monday is day 4 modulo 7.
        const int64_t sinceMonday = ((day - 4) % 7 + 7) % 7;
        day -= sinceMonday;
    }
    const int64_t stride = step == models::ForecastStep::Week ? 7 : 1;
    for (;; day += stride) {
        int64_t y = 0;
        int m = 0, d = 0;
        platform::clock::civilFromDays(day, y, m, d);
        if (!keep(localMidnight(y, m, d))) break;
    }
    return out;
}

double RoundToCents(double v) {
    const double r = std::round(v * 100) / 100;
    return r == 0 ? 0 : r;  // no "-0"
}

models::Outcome<models::Forecast> ForecastService::Get(const models::Auth& caller, const std::string& walletId,
                                                       const ForecastRange& range) const {
    namespace pg = platform::pg;
    const Time from = range.From ? *range.From : clock_.now();
    const Time to = range.To ? *range.To : from.in(Zone::local()).addDate(0, 3, 0);
    if (from > to) return models::errors::InvalidForecastRange;
    // Thousands of local midnights, and below years of recurrences: work
    // for the compute threads, not the network thread.
    const std::vector<Time> points = platform::compute::Run([&] { return ForecastBoundaries(from, to, range.Step); });
    if (points.size() > kMaxForecastPoints) return models::errors::InvalidForecastRange;

    models::Forecast f;
    f.WalletId = walletId;
    f.Currency = "USD";
    if (points.empty()) return f;

    auto tx = Begin(db_);
    if (!tx) return tx.refusal();
    // One snapshot for both reads: a catch-up committing in between would
    // otherwise count its occurrences once as stored and once as missing.
    // The sums are cheap enough that compiling the plan to machine code
    // would cost more than it saves.
    auto [snapshot, plan] = tx.tx->execBoth(pg::Read{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"},
                                            pg::Read{"SELECT set_config('jit', 'off', true)"});
    if (snapshot.error || plan.error) {
        return Unavailable(snapshot.error ? snapshot.error : plan.error);
    }

    // buckets[0]: before the first point; buckets[i]: [point i, point i+1).
    std::vector<double> buckets(points.size() + 1, 0.0);
    std::vector<models::Subscription> subs;
    if (auto err = owned::ReadSubscriptions(*tx.tx, caller, walletId, subs)) {
        if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
        // A walletId the server cannot even compare names no wallet of the
        // caller's: nothing to read, a balance of zero throughout.
        subs.clear();
    } else {
        pg::Read st{walletId.empty() ? kBucketsAll : kBucketsOne, {pg::Param{caller.Id}, pg::Param{pgArray(points)}}};
        if (!walletId.empty()) st.params.push_back(pg::Param{walletId});
        auto out = tx.tx->exec(st);
        if (out.error) {
            return Unavailable(out.error);
        }
        for (int i = 0; i < out.result.rows(); ++i) {
            const long b = std::strtol(std::string(out.result.get(i, 0)).c_str(), nullptr, 10);
            if (b < 0 || static_cast<size_t>(b) >= buckets.size() || out.result.isNull(i, 1)) continue;
            buckets[static_cast<size_t>(b)] += std::strtod(std::string(out.result.get(i, 1)).c_str(), nullptr);
        }
        if (auto e = Finish(tx); e.refused()) return e.refusal();
    }

    // The occurrences a catch-up has not stored: the same walk, after the
    // last stored one, up to the last point (and the end date), whether they
    // are due already or not yet.
    platform::compute::Run([&] {
        for (const auto& s : subs) {
            const double amount = SignedAmount(s.Amount, s.TransactionType);
            models::Walk(s.StartDate, models::StopDate(s, points.back()), models::StepOf(s), [&](const Time& d) {
                if (d <= s.LastTransactionDate) return;
                const auto at = std::upper_bound(points.begin(), points.end(), d);
                buckets[static_cast<size_t>(at - points.begin())] += amount;
            });
        }
    });

    double balance = 0;
    f.Points.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        balance += buckets[i];
        f.Points.push_back({points[i], RoundToCents(balance)});
    }
    return f;
}

}  // namespace services
