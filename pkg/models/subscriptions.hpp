#pragma once
// A subscription's recurrence: the calendar step its type chooses, the walk
// over its occurrences, and the two per-record operations of the catch-up
// (HasNew decides whether one may be due, ToTrans builds one occurrence).
//
// The walk always starts again from StartDate, so it costs one step per
// occurrence since then; it is kept to plain arithmetic (no allocation, no
// database work) for the steps it only passes over.
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/platform/clock/time.hpp"

namespace models {

// One recurrence step on the calendar: years, months and days added to the
// civil date read in UTC, time of day kept (see Advance).
struct Step {
    int64_t years = 0;
    int64_t months = 0;
    int64_t days = 0;
};

// "daily": n days; "weekly": 7n days; "monthly": n months; any other code,
// the empty one included, n years. Codes are compared with case. A count
// below 1 steps as 1, so that every walk ends; a count past a billion steps
// as a billion, which already lies beyond every date a walk can reach.
Step RecurrenceStep(std::string_view code, int64_t customRange);

// The step of a subscription by its loaded type's code (years while the
// type is not loaded) and its CustomRange.
Step StepOf(const Subscription& s);

// t one step later by the UTC calendar, whatever zone t is held in
// (out-of-range days normalised forward: 31 January + 1 month = 3 March).
// Every walk, catch-up check and projection steps through these, so a series
// gives the same instants whatever the server's and the database's zones.
// The result keeps t's zone.
platform::clock::Time Advance(const platform::clock::Time& t, const Step& step);

// Where a walk stops (exclusive): EndDate when HasEnd is set and EndDate lies
// strictly before `bound`; otherwise `bound`.
platform::clock::Time StopDate(const Subscription& s, const platform::clock::Time& bound);

// Calls visit(d) for d = start, then each step after it, while d < stop.
template <class F>
void Walk(const platform::clock::Time& start, const platform::clock::Time& stop, const Step& step, F&& visit) {
    for (platform::clock::Time d = start; d < stop; d = Advance(d, step)) visit(d);
}

// The occurrences a catch-up stores, oldest first: every d of the walk from
// s.StartDate (stepped by StepOf(s)) before `stop` with after < d <= now.
std::vector<platform::clock::Time> DueOccurrences(const Subscription& s, const platform::clock::Time& after,
                                                  const platform::clock::Time& now, const platform::clock::Time& stop);

// Whether an occurrence may have fallen due since the last stored one: true
// while the subscription type is not loaded (the catch-up loads it and
// decides) and while nothing is stored yet; otherwise true exactly when
// LastTransactionDate stepped forward by one step is at or before now.
bool HasNew(const Subscription& s, const platform::clock::Clock& clock = platform::clock::systemClock());

// The transaction of one occurrence: a fresh id, the subscription's
// DateCreated, DateUpdated now, and the subscription's description, type,
// wallet (relations as held in memory), amount and id. TransactionDate stays
// zero; the walk sets it.
Transaction ToTrans(const Subscription& s, const platform::clock::Clock& clock = platform::clock::systemClock());

}  // namespace models
