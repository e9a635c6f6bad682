#include "pkg/models/subscriptions.hpp"

#include <algorithm>

namespace models {
namespace {

using platform::clock::Time;
using platform::clock::Zone;

// Far enough that one step already passes every reachable date, small
// enough that the calendar arithmetic on it cannot overflow.
constexpr int64_t kMaxCount = 1'000'000'000;

Time shift(const Time& t, int64_t sign, const Step& s) {
    // In a fixed-offset zone a whole number of days is a whole number of
    // 86400-second days: no calendar work needed. Everything read from the
    // database is in such a zone, so the long walks take this path.
    if (s.years == 0 && s.months == 0 && t.zone.kind == Zone::Kind::Fixed) {
        Time out = t;
        out.unix += sign * s.days * 86400;
        return out;
    }
    return t.addDate(sign * s.years, sign * s.months, sign * s.days);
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

Time Advance(const Time& t, const Step& step) { return shift(t, 1, step); }
Time Retreat(const Time& t, const Step& step) { return shift(t, -1, step); }

Time StopDate(const Subscription& s, const Time& bound) {
    return s.HasEnd && s.EndDate < bound ? s.EndDate : bound;
}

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
    return s.LastTransactionDate < Retreat(clock.now(), StepOf(s));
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
