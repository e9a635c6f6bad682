#include "pkg/models/subscriptions.hpp"

#include <algorithm>

namespace models {
namespace {

using platform::clock::Time;
using platform::clock::Zone;

// Far enough that one step already passes every reachable date, small
// enough that the calendar arithmetic on it cannot overflow.
constexpr int64_t kMaxCount = 1'000'000'000;

// Every walk of a series steps its calendar in UTC, whatever zone the
// instant arrived in: the database keeps no offset with a timestamptz, so a
// series created with the client's offset, caught up later in the
// connection's zone and projected in the server's must all land on the same
// instants, or one period is stored twice. The result keeps t's zone for
// display only.
Time shift(const Time& t, const Step& s) {
    Time out = t;
    if (s.years == 0 && s.months == 0) {
        // UTC days are all 86400 seconds long: no calendar work needed, which
        // is the path every step of the long daily and weekly walks takes.
        out.unix += s.days * 86400;
        return out;
    }
    out = t.in(Zone::utc()).addDate(s.years, s.months, s.days);
    out.zone = t.zone;
    return out;
}

}  // namespace

Step RecurrenceStep(std::string_view code, int64_t customRange) {
    const int64_t n = std::clamp<int64_t>(customRange, 1, kMaxCount);
    if (code == "daily") return {0, 0, n};
    if (code == "weekly") return {0, 0, 7 * n};
    if (code == "monthly") return {0, n, 0};
    return {n, 0, 0};
}

Step StepOf(const Subscription& s) {
    return RecurrenceStep(s.SubscriptionType ? std::string_view(s.SubscriptionType->Type) : std::string_view(),
                          s.CustomRange);
}

Time Advance(const Time& t, const Step& step) { return shift(t, step); }

Time StopDate(const Subscription& s, const Time& bound) { return s.HasEnd && s.EndDate < bound ? s.EndDate : bound; }

std::vector<Time> DueOccurrences(const Subscription& s, const Time& after, const Time& now, const Time& stop) {
    std::vector<Time> due;
    const Step step = StepOf(s);
    for (Time d = s.StartDate; d < stop; d = Advance(d, step)) {
        if (d > now) break;  // occurrences only grow from here
        if (d > after) due.push_back(d);
    }
    return due;
}

bool HasNew(const Subscription& s, const platform::clock::Clock& clock) {
    if (!s.SubscriptionType) return true;
    if (s.LastTransactionDate.isZero()) return true;
    // The walk's next occurrence after the stored one is that one stepped
    // forward; it is due once it is at or before now. Stepping now back
    // instead is not the same: a month back from 31 March is 3 March, a day
    // back across a daylight-saving change is not 86400 seconds.
    return Advance(s.LastTransactionDate, StepOf(s)) <= clock.now();
}

Transaction ToTrans(const Subscription& s, const platform::clock::Clock& clock) {
    Transaction t;
    t.Init(clock);
    t.DateCreated = s.DateCreated;
    t.Description = s.Description;
    t.TransactionTypeID = s.TransactionTypeID;
    t.TransactionType = s.TransactionType;
    t.WalletID = s.WalletID;
    t.Wallet = s.Wallet;
    t.Amount = s.Amount;
    t.SubscriptionID = s.Id;
    return t;
}

}  // namespace models
