// How long one catch-up walk takes: every call walks a subscription from its
// start date, so a daily subscription running for decades walks thousands of
// steps on each listing and header. Prints the time per walk for a few
// shapes; instants from the database carry a fixed offset, those built by the
// service itself the local zone.
//
//   build-x/bench/bench_walk [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/models/subscriptions.hpp"

using platform::clock::Time;
using platform::clock::Zone;

namespace {

Time at(const char* text, Zone zone) {
    auto t = platform::clock::parseRFC3339(text);
    if (!t) std::abort();
    return t->in(zone);
}

struct Shape {
    const char* name;
    const char* code;
    Zone zone;
};

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    const Shape shapes[] = {
        {"daily, 30 years, fixed offset", "daily", Zone::fixed(0)},
        {"daily, 30 years, fixed +05:30", "daily", Zone::fixed(19800)},
        {"weekly, 30 years, fixed offset", "weekly", Zone::fixed(0)},
        {"monthly, 30 years, fixed offset", "monthly", Zone::fixed(0)},
        {"daily, 30 years, local zone", "daily", Zone::local()},
    };
    std::printf("%-34s %8s %12s %12s\n", "walk", "steps", "catch-up", "projection");
    for (const auto& shape : shapes) {
        models::Subscription s;
        s.Id = "bench";
        s.SubscriptionType.emplace();
        s.SubscriptionType->Type = shape.code;
        s.CustomRange = 1;
        s.StartDate = at("1994-01-10T08:00:00Z", shape.zone);
        const Time now = at("2024-01-10T12:00:00Z", Zone::local());
        const Time stop = platform::clock::firstOfMonth(now, 1);
        const Time afterNext = platform::clock::firstOfMonth(now, 2);
        // Steady state: everything up to yesterday is stored, one occurrence is due.
        s.LastTransactionDate = at("2024-01-09T08:00:00Z", shape.zone);

        size_t steps = 0;
        models::Walk(s.StartDate, stop, models::StepOf(s), [&](const Time&) { ++steps; });

        size_t sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) sink += models::DueOccurrences(s, s.LastTransactionDate, now, stop).size();
        auto t1 = std::chrono::steady_clock::now();
        // The header's projection: the whole walk up to the month after next,
        // counting the occurrences of next month.
        const Time nextMonth = stop;
        for (int i = 0; i < iterations; ++i)
            models::Walk(s.StartDate, models::StopDate(s, afterNext), models::StepOf(s),
                         [&](const Time& d) { sink += d >= nextMonth; });
        auto t2 = std::chrono::steady_clock::now();
        const double catchUp = std::chrono::duration<double, std::micro>(t1 - t0).count() / iterations;
        const double projection = std::chrono::duration<double, std::micro>(t2 - t1).count() / iterations;
        std::printf("%-34s %8zu %9.1f us %9.1f us\n", shape.name, steps, catchUp, projection);
        if (sink == 0) std::printf("(nothing due)\n");
    }
    return 0;
}
