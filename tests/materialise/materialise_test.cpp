// The recurrence step, HasNew, the walk of a catch-up and the amount
// conversion, without a database. Instants built with a fixed offset must
// behave the same whatever the process's zone, so those tables run under
// several TZ settings.
#include <gtest/gtest.h>

#include "support/scoped_tz.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/models/subscriptions.hpp"
#include "pkg/services/amount.hpp"

using platform::clock::FixedClock;
using platform::clock::Time;
using platform::clock::Zone;

namespace {

using harness::ScopedTZ;

const char* const kZones[] = {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"};

// The instant of an RFC 3339 text, held in the fixed offset it was written
// with (as instants read from the database are).
Time fixed(const char* text) {
    auto t = platform::clock::parseRFC3339(text);
    EXPECT_TRUE(t) << text;
    Time out = t.value_or(Time{});
    return out.in(Zone::fixed(out.offset()));
}

std::string text(const Time& t) { return platform::clock::formatRFC3339(t); }

models::Subscription sub(const char* code, int64_t range, Time start) {
    models::Subscription s;
    s.Id = "s1";
    if (code) {
        s.SubscriptionType.emplace();
        s.SubscriptionType->Type = code;
    }
    s.CustomRange = range;
    s.StartDate = start;
    return s;
}

std::vector<std::string> walk(const models::Subscription& s, int count) {
    std::vector<std::string> out;
    Time d = s.StartDate;
    for (int i = 0; i < count; ++i, d = models::Advance(d, models::StepOf(s))) out.push_back(text(d));
    return out;
}

std::vector<std::string> texts(const std::vector<Time>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(text(t));
    return out;
}

}  // namespace

TEST(RecurrenceStep, CalendarTable) {
    struct Case {
        const char* code;  // nullptr: type not loaded
        int64_t range;
        const char* start;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        // Days past the end of a month carry forward, and each step starts
        // from the previous occurrence, so the series stays on the new day.
        {"monthly",
         1,
         "2023-01-31T09:00:00Z",
         {"2023-01-31T09:00:00Z", "2023-03-03T09:00:00Z", "2023-04-03T09:00:00Z", "2023-05-03T09:00:00Z"}},
        {"monthly",
         1,
         "2024-01-31T09:00:00Z",
         {"2024-01-31T09:00:00Z", "2024-03-02T09:00:00Z", "2024-04-02T09:00:00Z"}},
        {"monthly",
         3,
         "2023-11-15T00:00:00Z",
         {"2023-11-15T00:00:00Z", "2024-02-15T00:00:00Z", "2024-05-15T00:00:00Z"}},
        {"weekly", 2, "2023-12-20T18:30:00Z", {"2023-12-20T18:30:00Z", "2024-01-03T18:30:00Z", "2024-01-17T18:30:00Z"}},
        {"yearly", 3, "2020-02-29T12:00:00Z", {"2020-02-29T12:00:00Z", "2023-03-01T12:00:00Z", "2026-03-01T12:00:00Z"}},
        {"yearly", 1, "2024-02-29T12:00:00Z", {"2024-02-29T12:00:00Z", "2025-03-01T12:00:00Z", "2026-03-01T12:00:00Z"}},
        {"daily", 1, "2023-12-31T23:59:59.999999Z", {"2023-12-31T23:59:59.999999Z", "2024-01-01T23:59:59.999999Z"}},
        // Codes are compared with case; anything unknown, empty or absent steps by years.
        {"Monthly", 1, "2023-01-31T09:00:00Z", {"2023-01-31T09:00:00Z", "2024-01-31T09:00:00Z"}},
        {"", 1, "2023-01-31T09:00:00Z", {"2023-01-31T09:00:00Z", "2024-01-31T09:00:00Z"}},
        {nullptr, 2, "2023-01-31T09:00:00Z", {"2023-01-31T09:00:00Z", "2025-01-31T09:00:00Z"}},
        // A stored count below 1 steps as 1 (a zero step would never end the walk).
        {"daily", 0, "2023-01-01T00:00:00Z", {"2023-01-01T00:00:00Z", "2023-01-02T00:00:00Z"}},
        {"monthly", -5, "2023-01-15T00:00:00Z", {"2023-01-15T00:00:00Z", "2023-02-15T00:00:00Z"}},
        // The calendar is read in UTC, whatever offset the instant is held in:
        // 1 February 04:30Z steps to 1 March, 31 January 19:00Z to 3 March.
        {"monthly",
         1,
         "2023-01-31T23:30:00-05:00",
         {"2023-01-31T23:30:00-05:00", "2023-02-28T23:30:00-05:00", "2023-03-31T23:30:00-05:00"}},
        {"monthly", 1, "2023-02-01T00:30:00+05:30", {"2023-02-01T00:30:00+05:30", "2023-03-04T00:30:00+05:30"}},
        {"daily", 1, "2023-03-25T12:00:00+13:45", {"2023-03-25T12:00:00+13:45", "2023-03-26T12:00:00+13:45"}},
    };
    for (const char* zone : kZones) {
        ScopedTZ tz(zone);
        for (const auto& c : cases)
            EXPECT_EQ(walk(sub(c.code, c.range, fixed(c.start)), static_cast<int>(c.expect.size())), c.expect)
                << zone << " " << (c.code ? c.code : "(no type)") << " x" << c.range << " from " << c.start;
    }
}

// A series lands on the same instants whether its start is held in the
// client's offset, in the server's named zone (an offset equal to the local
// one is read as the local zone) or in the database's: the steps keep the
// UTC time of day across daylight-saving changes in both directions.
TEST(RecurrenceStep, SameInstantsInEveryZoneAcrossDaylightSaving) {
    struct Case {
        const char* tz;
        const char* code;
        const char* start;
        std::vector<std::string> expectUTC;
    };
    const Case cases[] = {
        // Berlin springs forward on 31 March 2024 and falls back on 27 October.
        {"Europe/Berlin",
         "monthly",
         "2024-01-15T12:00:00+01:00",
         {"2024-01-15T11:00:00Z", "2024-02-15T11:00:00Z", "2024-03-15T11:00:00Z", "2024-04-15T11:00:00Z"}},
        {"Europe/Berlin",
         "daily",
         "2024-03-29T12:00:00+01:00",
         {"2024-03-29T11:00:00Z", "2024-03-30T11:00:00Z", "2024-03-31T11:00:00Z", "2024-04-01T11:00:00Z"}},
        {"Europe/Berlin",
         "daily",
         "2024-10-26T12:00:00+02:00",
         {"2024-10-26T10:00:00Z", "2024-10-27T10:00:00Z", "2024-10-28T10:00:00Z"}},
        // New York falls back on 3 November 2024 and springs forward on 10 March 2024.
        {"America/New_York",
         "weekly",
         "2024-10-15T08:00:00-04:00",
         {"2024-10-15T12:00:00Z", "2024-10-22T12:00:00Z", "2024-10-29T12:00:00Z", "2024-11-05T12:00:00Z"}},
        {"America/New_York",
         "weekly",
         "2024-03-02T23:30:00-05:00",
         {"2024-03-03T04:30:00Z", "2024-03-10T04:30:00Z", "2024-03-17T04:30:00Z"}},
        // A month step across a change: 31 January 23:30 in New York is
        // 1 February 04:30Z, so the UTC calendar steps it to 1 March.
        {"America/New_York",
         "monthly",
         "2024-01-31T23:30:00-05:00",
         {"2024-02-01T04:30:00Z", "2024-03-01T04:30:00Z", "2024-04-01T04:30:00Z"}},
        {"Asia/Kolkata",
         "monthly",
         "2024-01-31T22:00:00Z",
         {"2024-01-31T22:00:00Z", "2024-03-02T22:00:00Z", "2024-04-02T22:00:00Z"}},
    };
    for (const auto& c : cases) {
        ScopedTZ tz(c.tz);
        const Time written = platform::clock::parseRFC3339(c.start).value();
        // As created (the written offset, read as the local zone where it is
        // the local one), as read back from a UTC database, and as read back
        // from a database in the server's zone.
        for (const Time start : {written, written.in(Zone::utc()), written.in(Zone::local())}) {
            std::vector<std::string> got;
            for (const auto& t : walk(sub(c.code, 1, start), static_cast<int>(c.expectUTC.size())))
                got.push_back(text(platform::clock::parseRFC3339(t).value().in(Zone::utc())));
            EXPECT_EQ(got, c.expectUTC) << c.tz << " " << c.code << " from " << c.start << " held at offset "
                                        << start.offset();
        }
    }
}

TEST(RecurrenceStep, HugeCountsEndTheWalkAfterTheStart) {
    for (int64_t range : {int64_t{1} << 40, INT64_MAX}) {
        for (const char* code : {"daily", "weekly", "monthly", "yearly"}) {
            auto s = sub(code, range, fixed("2020-01-01T00:00:00Z"));
            auto due = models::DueOccurrences(s, Time{}, fixed("2024-01-10T00:00:00Z"), fixed("2024-02-01T00:00:00Z"));
            EXPECT_EQ(texts(due), std::vector<std::string>{"2020-01-01T00:00:00Z"}) << code << " x" << range;
            s.LastTransactionDate = fixed("2020-01-01T00:00:00Z");
            EXPECT_FALSE(models::HasNew(s, FixedClock(fixed("2024-01-10T00:00:00Z")))) << code << " x" << range;
        }
    }
}

TEST(HasNew, Table) {
    struct Case {
        const char* name;
        const char* code;  // nullptr: type not loaded
        int64_t range;
        const char* last;  // nullptr: nothing stored yet
        const char* now;
        bool expect;
    };
    const Case cases[] = {
        {"type not loaded", nullptr, 1, "2024-01-10T00:00:00Z", "2024-01-10T00:00:00Z", true},
        {"nothing stored yet", "monthly", 1, nullptr, "2024-01-10T00:00:00Z", true},
        // The next occurrence falls exactly at now: it is due.
        {"exactly one step back", "monthly", 1, "2023-12-10T12:00:00Z", "2024-01-10T12:00:00Z", true},
        {"a nanosecond less than a step", "monthly", 1, "2023-12-10T12:00:00.000000001Z", "2024-01-10T12:00:00Z",
         false},
        {"a nanosecond more than a step", "monthly", 1, "2023-12-10T11:59:59.999999999Z", "2024-01-10T12:00:00Z", true},
        {"less than a step", "monthly", 1, "2023-12-20T00:00:00Z", "2024-01-10T12:00:00Z", false},
        {"weekly x2", "weekly", 2, "2023-12-27T00:00:01Z", "2024-01-10T00:00:00Z", false},
        {"weekly x2, exactly due", "weekly", 2, "2023-12-27T00:00:00Z", "2024-01-10T00:00:00Z", true},
        {"weekly x2, just past", "weekly", 2, "2023-12-26T23:59:59Z", "2024-01-10T00:00:00Z", true},
        {"daily", "daily", 1, "2024-01-09T00:00:00Z", "2024-01-10T00:00:01Z", true},
        {"yearly x3", "yearly", 3, "2021-01-10T00:00:01Z", "2024-01-10T00:00:00Z", false},
        // The occurrence after 31 January is 2 March (leap year): due from then on, not before.
        {"month end, next one due", "monthly", 1, "2024-01-31T09:00:00Z", "2024-03-02T09:00:00Z", true},
        {"month end, next one not yet", "monthly", 1, "2024-01-31T09:00:00Z", "2024-03-02T08:59:59Z", false},
        // Daylight-saving changes of the server's zone do not move the next
        // occurrence (in Berlin: 31 March and 27 October 2024, 12:00 local).
        {"daily over the spring change, due", "daily", 1, "2024-03-30T11:00:00Z", "2024-03-31T11:00:00Z", true},
        {"daily over the spring change, not yet", "daily", 1, "2024-03-30T11:00:00Z", "2024-03-31T10:59:59Z", false},
        {"daily over the autumn change, due", "daily", 1, "2024-10-26T10:00:00Z", "2024-10-27T10:00:00Z", true},
        {"daily over the autumn change, half an hour on", "daily", 1, "2024-10-26T10:00:00Z", "2024-10-27T10:30:00Z",
         true},
        {"daily over the autumn change, not yet", "daily", 1, "2024-10-26T10:00:00Z", "2024-10-27T09:59:59Z", false},
        {"monthly over the spring change, due", "monthly", 1, "2024-03-15T11:00:00Z", "2024-04-15T11:00:00Z", true},
        {"unknown code steps by years", "Monthly", 1, "2023-06-10T00:00:00Z", "2024-01-10T00:00:00Z", false},
    };
    for (const char* zone : {"UTC", "Asia/Kolkata", "Europe/Berlin", "America/New_York"}) {
        ScopedTZ tz(zone);
        for (const auto& c : cases) {
            auto s = sub(c.code, c.range, fixed("2020-01-01T00:00:00Z"));
            // The last date as a catch-up in the server's zone would hold it.
            if (c.last) s.LastTransactionDate = fixed(c.last).in(Zone::local());
            // "now" comes in the server's local zone.
            const Time now = fixed(c.now).in(Zone::local());
            EXPECT_EQ(models::HasNew(s, FixedClock(now)), c.expect) << zone << ": " << c.name;
            // The fast path answers exactly what a walk through the last
            // stored occurrence would find due.
            if (c.code && c.last) {
                auto from = s;
                from.StartDate = s.LastTransactionDate;
                const bool due =
                    !models::DueOccurrences(from, s.LastTransactionDate, now, fixed("9999-01-01T00:00:00Z")).empty();
                EXPECT_EQ(due, c.expect) << zone << ": " << c.name << " (walk)";
            }
        }
    }
}

TEST(Walk, DueOccurrences) {
    struct Case {
        const char* name;
        const char* code;
        const char* start;
        const char* after;  // nullptr: nothing stored yet
        const char* now;
        bool hasEnd;
        const char* end;
        std::vector<std::string> expect;
    };
    const char* kBound = "2024-02-01T00:00:00Z";  // first of the month after now
    const Case cases[] = {
        {"three months and one day back stores the start and three steps",
         "monthly",
         "2023-10-09T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {"2023-10-09T10:00:00Z", "2023-11-09T10:00:00Z", "2023-12-09T10:00:00Z", "2024-01-09T10:00:00Z"}},
        {"an occurrence exactly at now is due",
         "daily",
         "2024-01-08T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {"2024-01-08T10:00:00Z", "2024-01-09T10:00:00Z", "2024-01-10T10:00:00Z"}},
        {"one a nanosecond after now is not",
         "daily",
         "2024-01-08T10:00:00.000000001Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {"2024-01-08T10:00:00.000000001Z", "2024-01-09T10:00:00.000000001Z"}},
        {"an occurrence equal to the last stored one is not due again",
         "daily",
         "2024-01-08T10:00:00Z",
         "2024-01-09T10:00:00Z",
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {"2024-01-10T10:00:00Z"}},
        {"a second catch-up stores nothing",
         "monthly",
         "2023-10-09T10:00:00Z",
         "2024-01-09T10:00:00Z",
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {}},
        {"an occurrence exactly at the end is not due",
         "daily",
         "2024-01-08T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         true,
         "2024-01-09T10:00:00Z",
         {"2024-01-08T10:00:00Z"}},
        {"one just before the end is",
         "daily",
         "2024-01-08T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         true,
         "2024-01-09T10:00:00.000001Z",
         {"2024-01-08T10:00:00Z", "2024-01-09T10:00:00Z"}},
        {"an end after the bound does not extend the walk",
         "daily",
         "2024-01-09T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         true,
         "2030-01-01T00:00:00Z",
         {"2024-01-09T10:00:00Z", "2024-01-10T10:00:00Z"}},
        {"an end never set with hasEnd stores nothing",
         "daily",
         "2024-01-08T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         true,
         nullptr,
         {}},
        {"a start in the future stores nothing",
         "monthly",
         "2024-01-10T10:00:00.000001Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {}},
        {"a start at now stores it at once",
         "monthly",
         "2024-01-10T10:00:00Z",
         nullptr,
         "2024-01-10T10:00:00Z",
         false,
         nullptr,
         {"2024-01-10T10:00:00Z"}},
    };
    for (const char* zone : kZones) {
        ScopedTZ tz(zone);
        for (const auto& c : cases) {
            auto s = sub(c.code, 1, fixed(c.start));
            s.HasEnd = c.hasEnd;
            if (c.end) s.EndDate = fixed(c.end);
            const Time after = c.after ? fixed(c.after) : Time{};
            const Time stop = models::StopDate(s, fixed(kBound));
            EXPECT_EQ(texts(models::DueOccurrences(s, after, fixed(c.now), stop)), c.expect) << zone << ": " << c.name;
        }
    }
}

TEST(Walk, ToTransCopiesTheSubscription) {
    models::Subscription s = sub("monthly", 1, fixed("2023-10-09T10:00:00Z"));
    s.Id = "sub-1";
    s.DateCreated = fixed("2023-10-01T08:00:00Z");
    s.DateUpdated = fixed("2023-10-02T08:00:00Z");
    s.Description = "rent";
    s.TransactionTypeID = "tt";
    s.TransactionType.emplace();
    s.TransactionType->Type = "expense";
    s.WalletID = "w";
    s.Wallet.emplace();
    s.Wallet->Name = "main";
    s.Amount = 12.5f;
    const Time now = fixed("2024-01-10T10:00:00Z");
    auto a = models::ToTrans(s, FixedClock(now));
    auto b = models::ToTrans(s, FixedClock(now));
    EXPECT_EQ(a.Id.size(), 36u);
    EXPECT_NE(a.Id, b.Id);
    EXPECT_EQ(a.DateCreated, s.DateCreated);
    EXPECT_EQ(a.DateUpdated, now);
    EXPECT_EQ(a.Description, "rent");
    EXPECT_EQ(a.TransactionTypeID, "tt");
    ASSERT_TRUE(a.TransactionType);
    EXPECT_EQ(a.TransactionType->Type, "expense");
    EXPECT_EQ(a.WalletID, "w");
    ASSERT_TRUE(a.Wallet);
    EXPECT_EQ(a.Wallet->Name, "main");
    EXPECT_EQ(a.Amount, 12.5f);
    EXPECT_EQ(a.SubscriptionID, "sub-1");
    EXPECT_FALSE(a.Subscription);
    EXPECT_TRUE(a.TransactionDate.isZero());
}

TEST(Amount, Conversion) {
    struct Case {
        const char* in;
        float expect;
    };
    const Case cases[] = {
        // Rounded in double precision: 1.005 lies just below the half, 10.005 and 2.675 at or above it.
        {"1.005", 1.0f},
        {"10.005", 10.01f},
        {"2.675", 2.68f},
        {"-0.125", -0.13f},
        {"0.125", 0.13f},
        {"12.345", 12.35f},
        {"0.005", 0.01f},
        {"0.004", 0.0f},
        {"19.99", 19.99f},
        {"100", 100.0f},
        {"1234567.891", 1234567.9f},
        {"1e3", 1000.0f},
        {"+2.5", 2.5f},
        // Not a number reads as 0.
        {"", 0.0f},
        {"abc", 0.0f},
        {"12abc", 0.0f},
        {" 12", 0.0f},
        {"1.2.3", 0.0f},
        {"1e-400", 0.0f},
    };
    for (const auto& c : cases) {
        auto v = services::ConvertAmount(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(*v, c.expect) << c.in;
    }
    for (const char* bad : {"NaN", "nan", "Inf", "-inf", "Infinity", "1e39", "-1e39", "3.5e38", "1e400", "1e308"})
        EXPECT_FALSE(services::ConvertAmount(bad)) << bad;
    auto largest = services::ConvertAmount("3.4e38");
    ASSERT_TRUE(largest);
    EXPECT_TRUE(std::isfinite(*largest));
}
