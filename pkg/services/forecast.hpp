#pragma once
// The balance forecast over the caller's wallets (or one of them). It reads
// only: the subscriptions' occurrences that are not stored yet are walked as
// the catch-up would store them, but nothing is stored.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/forecast.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

// The most points one forecast answers.
inline constexpr size_t kMaxForecastPoints = 3700;

// The step boundaries strictly after `from` and not after `to`, in the
// server's local zone: each local midnight, each Monday's local midnight or
// each first of a month at local midnight. Stops after `limit` + 1 points,
// so that a caller can refuse too long a range without building it.
std::vector<platform::clock::Time> ForecastBoundaries(const platform::clock::Time& from,
                                                      const platform::clock::Time& to, models::ForecastStep step,
                                                      size_t limit = kMaxForecastPoints);

// Cents, half away from zero.
double RoundToCents(double v);

// The range of a forecast as the request gives it: `from` absent is now,
// `to` absent is `from` plus three months (in the local zone).
struct ForecastRange {
    std::optional<platform::clock::Time> From, To;
    models::ForecastStep Step = models::ForecastStep::Day;
};

class ForecastService {
public:
    ForecastService(platform::pg::Pool& db, const platform::clock::Clock& clock) : db_(db), clock_(clock) {}

    // The balances at the step boundaries of `range` over the caller's
    // wallets, or the one named by walletId: 400401 when `from` is after
    // `to` or the range holds more than kMaxForecastPoints points, 503001
    // when the database fails.
    models::Outcome<models::Forecast> Get(const models::Auth& caller, const std::string& walletId,
                                          const ForecastRange& range) const;

private:
    platform::pg::Pool& db_;
    const platform::clock::Clock& clock_;
};

}  // namespace services
