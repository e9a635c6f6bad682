#pragma once
// The balance forecast over the caller's wallets (or one of them). It reads
// only: the subscriptions' occurrences that are not stored yet are walked as
// the catch-up would store them, but nothing is stored.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/models/forecast.hpp"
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

struct ForecastService {
    platform::pg::Pool* Db = nullptr;
    const platform::clock::Clock* Clock = &platform::clock::systemClock();

    // The balances at `points` (ascending, at least one) over the caller's
    // wallets, or the one named by walletId; 503001 when the database fails.
    std::pair<models::Forecast, models::Exception> Get(const models::Auth& caller, const std::string& walletId,
                                                       const std::vector<platform::clock::Time>& points) const;
};

}  // namespace services
