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

// The same civil reading in the process's local zone.
Time local(const char* text) {
    auto t = fixed(text);
    platform::clock::Civil c = t.civil();
    return platform::clock::fromCivil(c, Zone::local());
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
        {"monthly", 1, "2023-01-31T09:00:00Z",
         {"2023-01-31T09:00:00Z", "2023-03-03T09:00:00Z", "2023-04-03T09:00:00Z", "2023-05-03T09:00:00Z"}},
        {"monthly", 1, "2024-01-31T09:00:00Z", {"2024-01-31T09:00:00Z", "2024-03-02T09:00:00Z", "2024-04-02T09:00:00Z"}},
        {"monthly", 3, "2023-11-15T00:00:00Z", {"2023-11-15T00:00:00Z", "2024-02-15T00:00:00Z", "2024-05-15T00:00:00Z"}},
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
        // The civil date is taken in the instant's own offset, not in UTC.
        {"monthly", 1, "2023-01-31T23:30:00-05:00",
         {"2023-01-31T23:30:00-05:00", "2023-03-03T23:30:00-05:00", "2023-04-03T23:30:00-05:00"}},
        {"monthly", 1, "2023-02-01T00:30:00+05:30", {"2023-02-01T00:30:00+05:30", "2023-03-01T00:30:00+05:30"}},
        {"daily", 1, "2023-03-25T12:00:00+13:45", {"2023-03-25T12:00:00+13:45", "2023-03-26T12:00:00+13:45"}},
    };
    for (const char* zone : kZones) {
        ScopedTZ tz(zone);
        for (const auto& c : cases)
            EXPECT_EQ(walk(sub(c.code, c.range, fixed(c.start)), static_cast<int>(c.expect.size())), c.expect)
                << zone << " " << (c.code ? c.code : "(no type)") << " x" << c.range << " from " << c.start;
    }
}

TEST(RecurrenceStep, LocalZoneKeepsTheWallClockAcrossDaylightSaving) {
    ScopedTZ tz("Europe/Berlin");
    // 26 March 2023 has 23 hours in Berlin, 29 October 25.
    auto daily = sub("daily", 1, local("2023-03-25T12:00:00+01:00"));
    EXPECT_EQ(walk(daily, 3),
              (std::vector<std::string>{"2023-03-25T12:00:00+01:00", "2023-03-26T12:00:00+02:00", "2023-03-27T12:00:00+02:00"}));
    const Time next = models::Advance(daily.StartDate, models::StepOf(daily));
    EXPECT_EQ(next.unix - daily.StartDate.unix, 23 * 3600);

    auto weekly = sub("weekly", 1, local("2023-10-25T08:15:00+02:00"));
    EXPECT_EQ(walk(weekly, 2), (std::vector<std::string>{"2023-10-25T08:15:00+02:00", "2023-11-01T08:15:00+01:00"}));

    auto monthly = sub("monthly", 1, local("2023-01-31T00:30:00+01:00"));
    EXPECT_EQ(walk(monthly, 3), (std::vector<std::string>{"2023-01-31T00:30:00+01:00", "2023-03-03T00:30:00+01:00",
                                                          "2023-04-03T00:30:00+02:00"}));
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
        {"exactly one step back", "monthly", 1, "2023-12-10T12:00:00Z", "2024-01-10T12:00:00Z", false},
        {"a nanosecond more than a step", "monthly", 1, "2023-12-10T11:59:59.999999999Z", "2024-01-10T12:00:00Z", true},
        {"less than a step", "monthly", 1, "2023-12-20T00:00:00Z", "2024-01-10T12:00:00Z", false},
        {"weekly x2", "weekly", 2, "2023-12-27T00:00:00Z", "2024-01-10T00:00:00Z", false},
        {"weekly x2, just past", "weekly", 2, "2023-12-26T23:59:59Z", "2024-01-10T00:00:00Z", true},
        {"daily", "daily", 1, "2024-01-09T00:00:00Z", "2024-01-10T00:00:01Z", true},
        {"yearly x3", "yearly", 3, "2021-01-10T00:00:01Z", "2024-01-10T00:00:00Z", false},
        // 31 March less one month is "31 February", which normalises to 3 March.
        {"stepping back normalises forward", "monthly", 1, "2023-03-02T00:00:00Z", "2023-03-31T00:00:00Z", true},
        {"... and not before it", "monthly", 1, "2023-03-03T00:00:00Z", "2023-03-31T00:00:00Z", false},
        {"unknown code steps by years", "Monthly", 1, "2023-06-10T00:00:00Z", "2024-01-10T00:00:00Z", false},
    };
    for (const char* zone : {"UTC", "Asia/Kolkata"}) {
        ScopedTZ tz(zone);
        for (const auto& c : cases) {
            auto s = sub(c.code, c.range, fixed("2020-01-01T00:00:00Z"));
            if (c.last) s.LastTransactionDate = fixed(c.last);
            // "now" comes in the server's local zone and is stepped back there.
            const Time now = fixed(c.now).in(Zone::local());
            EXPECT_EQ(models::HasNew(s, FixedClock(now)), c.expect) << zone << ": " << c.name;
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
        {"three months and one day back stores the start and three steps", "monthly", "2023-10-09T10:00:00Z", nullptr,
         "2024-01-10T10:00:00Z", false, nullptr,
         {"2023-10-09T10:00:00Z", "2023-11-09T10:00:00Z", "2023-12-09T10:00:00Z", "2024-01-09T10:00:00Z"}},
        {"an occurrence exactly at now is due", "daily", "2024-01-08T10:00:00Z", nullptr, "2024-01-10T10:00:00Z",
         false, nullptr, {"2024-01-08T10:00:00Z", "2024-01-09T10:00:00Z", "2024-01-10T10:00:00Z"}},
        {"one a nanosecond after now is not", "daily", "2024-01-08T10:00:00.000000001Z", nullptr,
         "2024-01-10T10:00:00Z", false, nullptr, {"2024-01-08T10:00:00.000000001Z", "2024-01-09T10:00:00.000000001Z"}},
        {"an occurrence equal to the last stored one is not due again", "daily", "2024-01-08T10:00:00Z",
         "2024-01-09T10:00:00Z", "2024-01-10T10:00:00Z", false, nullptr, {"2024-01-10T10:00:00Z"}},
        {"a second catch-up stores nothing", "monthly", "2023-10-09T10:00:00Z", "2024-01-09T10:00:00Z",
         "2024-01-10T10:00:00Z", false, nullptr, {}},
        {"an occurrence exactly at the end is not due", "daily", "2024-01-08T10:00:00Z", nullptr,
         "2024-01-10T10:00:00Z", true, "2024-01-09T10:00:00Z", {"2024-01-08T10:00:00Z"}},
        {"one just before the end is", "daily", "2024-01-08T10:00:00Z", nullptr, "2024-01-10T10:00:00Z", true,
         "2024-01-09T10:00:00.000001Z", {"2024-01-08T10:00:00Z", "2024-01-09T10:00:00Z"}},
        {"an end after the bound does not extend the walk", "daily", "2024-01-09T10:00:00Z", nullptr,
         "2024-01-10T10:00:00Z", true, "2030-01-01T00:00:00Z", {"2024-01-09T10:00:00Z", "2024-01-10T10:00:00Z"}},
        {"an end never set with hasEnd stores nothing", "daily", "2024-01-08T10:00:00Z", nullptr,
         "2024-01-10T10:00:00Z", true, nullptr, {}},
        {"a start in the future stores nothing", "monthly", "2024-01-10T10:00:00.000001Z", nullptr,
         "2024-01-10T10:00:00Z", false, nullptr, {}},
        {"a start at now stores it at once", "monthly", "2024-01-10T10:00:00Z", nullptr, "2024-01-10T10:00:00Z", false,
         nullptr, {"2024-01-10T10:00:00Z"}},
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
        {"1.005", 1.0f},     {"10.005", 10.01f}, {"2.675", 2.68f},   {"-0.125", -0.13f},  {"0.125", 0.13f},
        {"12.345", 12.35f},  {"0.005", 0.01f},   {"0.004", 0.0f},    {"19.99", 19.99f},   {"100", 100.0f},
        {"1234567.891", 1234567.9f}, {"1e3", 1000.0f}, {"+2.5", 2.5f},
        // Not a number reads as 0.
        {"", 0.0f}, {"abc", 0.0f}, {"12abc", 0.0f}, {" 12", 0.0f}, {"1.2.3", 0.0f}, {"1e-400", 0.0f},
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
