/*
 * Checks the clock library's text forms, calendar arithmetic, zones and storable range, mostly by
 * parsing a string, applying one operation and comparing the RFC 3339 text that comes back. Times
 * therefore enter through at() and leave through formatRFC3339(), so a fault in either can show up
 * in a test about something else. The tests whose result hangs on the local zone construct a
 * ScopedTZ before they parse, since parsing itself compares an offset with the local zone.
 */
#include <gtest/gtest.h>

#include "support/scoped_tz.hpp"

#include <cstdlib>
#include <ctime>

#include "pkg/platform/clock/time.hpp"

using namespace platform::clock;

namespace {

// EXPECT_TRUE records a failure but does not stop the test. On bad text the zero Time is returned,
// so the caller goes on with year 1 and later comparisons may fail as a consequence; the first
// message names the text at fault.
Time at(std::string_view s) {
    auto t = parseRFC3339(s);
    EXPECT_TRUE(t) << s;
    return t.value_or(Time{});
}

using harness::ScopedTZ;

}  // namespace

TEST(Time, ParseAndFormatRoundTrip) {
    struct Case {
        // The two texts differ where several spellings share one output: trailing zeros of a
        // fraction go (.500000000 becomes .5), twelve digits come back as nine, and +00:00 is
        // written as Z.
        const char* in;
        const char* out;
    } cases[] = {
        {"2021-06-01T10:34:56.123457Z", "2021-06-01T10:34:56.123457Z"},
        {"2021-06-01T12:00:00+02:00", "2021-06-01T12:00:00+02:00"},
        {"2021-06-01T12:00:00.500000000-05:30", "2021-06-01T12:00:00.5-05:30"},
        {"2021-06-01T12:00:00.123456789123Z", "2021-06-01T12:00:00.123456789Z"},
        {"2021-06-01T12:00:00+00:00", "2021-06-01T12:00:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    };
    ScopedTZ tz("UTC");
    for (const auto& c : cases) EXPECT_EQ(formatRFC3339(at(c.in)), c.out) << c.in;
    // The zero value is the first second of year 1, not the Unix epoch, and it has to match in
    // both directions: the parsed text is zero, and a default Time prints as that text.
    EXPECT_TRUE(at("0001-01-01T00:00:00Z").isZero());
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
}

TEST(Time, ParseRejects) {
    // Each entry breaks one rule: 2021 has no 29 February, hour 24 and offset +24:00 are out of
    // range, "+2:00" lacks a digit, and ".Z" has a point without digits. Lower-case t and z are
    // refused too.
    for (const char* bad :
         {"", "2021-06-01", "2021-06-01T10:00:00", "2021-06-01 10:00:00Z", "2021-13-01T10:00:00Z",
          "2021-02-29T10:00:00Z", "2021-06-01T24:00:00Z", "2021-06-01T10:00:00+2:00", "2021-06-01T10:00:00.Z",
          "2021-06-01T10:00:00Zjunk", "2021-06-01T10:00:00+24:00", "21-06-01T10:00:00Z", "2021-06-01t10:00:00z"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Time, PostgresText) {
    struct Case {
        const char* in;
        const char* rfc;
    } cases[] = {
        {"2021-06-01 10:34:56.123457+02", "2021-06-01T10:34:56.123457+02:00"},
        {"2021-06-01 10:34:56+00", "2021-06-01T10:34:56Z"},
        {"2021-06-01 10:34:56-03:30", "2021-06-01T10:34:56-03:30"},
        {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
        // Historic offsets with seconds (Amsterdam, Sao Paulo in 1900) are
        // read with them; RFC 3339 offsets have none, so the instant is
        // written in UTC rather than with a clock time that is seconds off.
        {"1900-01-01 00:19:32+00:19:32", "1900-01-01T00:00:00Z"},
        {"1899-12-31 20:53:32-03:06:28", "1900-01-01T00:00:00Z"},
        {"1900-01-01 00:19:32.5+00:19:32", "1900-01-01T00:00:00.5Z"},
    };
    for (const auto& c : cases) {
        auto t = parsePgTimestamptz(c.in);
        // Must be an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(formatRFC3339(*t), c.rfc);
    }
    EXPECT_EQ(formatPgUTC(at("2021-06-01T12:00:00.000000001+02:00")), "2021-06-01T10:00:00.000000001Z");
    // PostgreSQL can send this text for a timestamptz, but it names no instant, so parsing has to
    // report failure.
    EXPECT_FALSE(parsePgTimestamptz("infinity"));
}

TEST(Time, CalendarSteps) {
    struct Case {
        const char* start;
        // Each may be zero or negative. A day the target month lacks runs over into the next: 31
        // January plus one month is 31 February, which is 3 March in 2021 and 2 March in leap year
        // 2024.
        int64_t y, m, d;
        int steps;
        const char* expect;
    } cases[] = {
        {"2021-01-31T10:00:00Z", 0, 1, 0, 1, "2021-03-03T10:00:00Z"},
        {"2021-01-31T10:00:00Z", 0, 1, 0, 2, "2021-04-03T10:00:00Z"},  // stays on the 3rd
        {"2024-01-31T10:00:00Z", 0, 1, 0, 1, "2024-03-02T10:00:00Z"},
        {"2024-02-29T08:00:00+05:00", 1, 0, 0, 1, "2025-03-01T08:00:00+05:00"},
        {"2021-12-15T00:00:00Z", 0, 1, 0, 1, "2022-01-15T00:00:00Z"},
        {"2021-01-01T00:00:00Z", 0, 0, 14, 2, "2021-01-29T00:00:00Z"},
        {"2021-01-01T00:00:00Z", 3, 0, 0, 1, "2024-01-01T00:00:00Z"},
        {"2021-03-10T00:00:00Z", 0, -1, 0, 1, "2021-02-10T00:00:00Z"},
        {"2021-01-01T23:30:00-02:00", 0, 0, 1, 1, "2021-01-02T23:30:00-02:00"},  // the civil date of its own zone
    };
    for (const auto& c : cases) {
        Time t = at(c.start);
        // Each step starts from the previous result, not from the start date. Two monthly steps
        // from 31 January give 3 March and then 3 April, while a single step of two months would
        // land on 31 March.
        for (int i = 0; i < c.steps; ++i) t = t.addDate(c.y, c.m, c.d);
        EXPECT_EQ(formatRFC3339(t), c.expect) << c.start;
    }
}

TEST(Time, LocalZoneKeepsWallClockAcrossDaylightSaving) {
    ScopedTZ tz("Europe/Berlin");
    // An offset that is the local zone's own is read as the local zone.
    Time t = at("2021-03-01T09:00:00+01:00");
    EXPECT_EQ(t.zone.kind, Zone::Kind::Local);
    // Berlin moves to summer time between the two dates. 09:00 stays and the offset changes to
    // +02:00; a time kept at the fixed +01:00 would not follow.
    EXPECT_EQ(formatRFC3339(t.addDate(0, 1, 0)), "2021-04-01T09:00:00+02:00");
    // A foreign fixed offset stays fixed.
    Time f = at("2021-03-01T09:00:00+03:00");
    EXPECT_EQ(formatRFC3339(f.addDate(0, 1, 0)), "2021-04-01T09:00:00+03:00");
    // Just the instant is taken from the parsed value and paired with the local zone, so the month
    // is found on Berlin's calendar.
    EXPECT_EQ(formatRFC3339(firstOfMonth(Time{at("2021-03-31T23:30:00+02:00").unix, 0, Zone::local()}, 1)),
              "2021-04-01T00:00:00+02:00");
}

TEST(Time, MonthBoundaries) {
    ScopedTZ tz("America/New_York");
    Time now{at("2021-12-15T12:00:00-05:00").unix, 0, Zone::local()};
    EXPECT_EQ(formatRFC3339(firstOfMonth(now)), "2021-12-01T00:00:00-05:00");
    // December plus one month has to carry into the next year.
    EXPECT_EQ(formatRFC3339(firstOfMonth(now, 1)), "2022-01-01T00:00:00-05:00");
    EXPECT_EQ(formatRFC3339(firstOfMonth(now, 2)), "2022-02-01T00:00:00-05:00");
}

TEST(Time, ComparisonIgnoresZone) {
    EXPECT_EQ(at("2021-06-01T12:00:00+02:00"), at("2021-06-01T10:00:00Z"));
    EXPECT_LT(at("2021-06-01T10:00:00Z"), at("2021-06-01T10:00:00.000000001Z"));
}

TEST(Time, OffsetsWithSecondsAreWrittenInUTC) {
    // The same rule for the local zone: Amsterdam kept local mean time
    // (+00:19:32) until 1937, and whole minutes again later.
    ScopedTZ tz("Europe/Amsterdam");
    const Time t = at("1900-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(t.in(Zone::local())), "1900-01-01T00:00:00Z");
    // -11188 seconds is -03:06:28, which has no whole-minute form.
    EXPECT_EQ(formatRFC3339(t.in(Zone::fixed(-11188))), "1900-01-01T00:00:00Z");
    // The same zone in 2024 is a whole two hours ahead, so its offset is written again.
    EXPECT_EQ(formatRFC3339(at("2024-06-01T10:00:00Z").in(Zone::local())), "2024-06-01T12:00:00+02:00");
    EXPECT_EQ(formatRFC3339(t.in(Zone::fixed(5 * 3600 + 30 * 60))), "1900-01-01T05:30:00+05:30");
}

TEST(Time, StorableRange) {
    struct Case {
        // The range is judged on the UTC instant: midnight of year 1 at +01:00 is still in year 0,
        // and 23:00 at -01:00 on the last day is already year 10000. The upper end is the last
        // whole microsecond of 9999, so one nanosecond more is out.
        const char* text;
        bool storable;
    } cases[] = {
        {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T00:00:00+01:00", false},
        {"0000-12-31T23:59:59.999999999Z", false},
        {"9999-12-31T23:59:59.999999Z", true},
        {"9999-12-31T23:59:59.999999001Z", false},
        {"9999-12-31T23:59:59.9999995Z", false},
        {"9999-12-31T22:59:59.999999-01:00", true},
        {"9999-12-31T23:00:00-01:00", false},
    };
    for (const auto& c : cases) EXPECT_EQ(storable(at(c.text)), c.storable) << c.text;
    EXPECT_TRUE(storable(Time{}));
}
