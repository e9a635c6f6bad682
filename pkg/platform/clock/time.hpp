#pragma once
// Instants that keep the zone they arrived in, the calendar arithmetic on
// them, RFC 3339 text in and out, and the clock the service reads "now" from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::clock {

// Where a civil (calendar) reading of an instant is taken: a fixed offset
// from UTC in seconds, or the process's local zone (TZ / system setting).
struct Zone {
    enum class Kind : uint8_t { Fixed, Local };
    Kind kind = Kind::Fixed;
    int32_t offset = 0;  // seconds east of UTC, Fixed only

    static Zone utc() { return {}; }
    static Zone fixed(int32_t seconds) { return {Kind::Fixed, seconds}; }
    static Zone local() { return {Kind::Local, 0}; }
    bool operator==(const Zone&) const = default;
};

// Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z, the zero instant.
inline constexpr int64_t kZeroUnix = -62135596800LL;

struct Civil {
    int64_t year = 1;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0, minute = 0, second = 0;
    int32_t nsec = 0;
};

// An absolute instant plus the zone it is shown and stepped in.
// The default value is the zero instant, in UTC.
struct Time {
    int64_t unix = kZeroUnix;  // whole seconds since the epoch, UTC
    int32_t nsec = 0;          // 0..999'999'999
    Zone zone{};

    bool isZero() const { return unix == kZeroUnix && nsec == 0; }
    // Offset from UTC, in seconds, in force at this instant in its zone.
    int32_t offset() const;
    Civil civil() const;
    Time in(Zone z) const { return Time{unix, nsec, z}; }

    // Calendar step: add years, months and days to the civil date in this
    // instant's zone, time of day kept, out-of-range days normalised forward.
    Time addDate(int64_t years, int64_t months, int64_t days) const;

    // Comparisons look at the absolute instant only, never at the zone.
    friend bool operator==(const Time& a, const Time& b) { return a.unix == b.unix && a.nsec == b.nsec; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (auto c = a.unix <=> b.unix; c != 0) return c;
        return a.nsec <=> b.nsec;
    }
};

// The instant at the given civil reading in zone z (local readings that fall
// into a gap or an overlap resolve the way the zone's offset lookup does).
Time fromCivil(const Civil& c, Zone z);

// Midnight of day 1 of the month `monthsAhead` after t's month, in t's zone.
Time firstOfMonth(const Time& t, int monthsAhead = 0);

// The instants PostgreSQL can store and read back as RFC 3339 text:
// 0001-01-01T00:00:00Z up to 9999-12-31T23:59:59.999999Z. The column keeps
// microseconds and rounds the rest, so anything past the upper bound, even
// by a nanosecond, would come back in year 10000.
inline constexpr Time kMinStorable{kZeroUnix, 0, {}};
inline constexpr Time kMaxStorable{253402300799LL, 999'999'000, {}};
inline bool storable(const Time& t) { return t >= kMinStorable && t <= kMaxStorable; }

// RFC 3339 with nanoseconds, trailing zeros trimmed, "Z" for a zero offset.
// RFC 3339 offsets have no seconds: an instant whose offset is not a whole
// number of minutes (historic local mean times) is written in UTC, so that
// the text always means the instant.
std::string formatRFC3339(const Time& t);
void appendRFC3339(std::string& out, const Time& t);

// Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"): date, 'T', time,
// optional fraction, then 'Z' or a numeric offset. The result keeps the
// written offset as a fixed zone. Empty optional on any error.
std::optional<Time> parseRFC3339(std::string_view s);

// Parses PostgreSQL's text output of timestamptz in ISO DateStyle
// ("2021-06-01 10:34:56.123457+02", "+05:30", "+00", " BC" not supported).
std::optional<Time> parsePgTimestamptz(std::string_view s);
// Text that PostgreSQL reads back as the same instant: UTC, up to nine fraction digits.
std::string formatPgUTC(const Time& t);

// The clock. Services hold a reference to one; tests can put a fixed one in.
struct Clock {
    virtual ~Clock() = default;
    virtual Time now() const = 0;  // in the process's local zone
};
const Clock& systemClock();

struct FixedClock final : Clock {
    Time t;
    explicit FixedClock(Time at) : t(at) {}
    Time now() const override { return t; }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d);
void civilFromDays(int64_t z, int64_t& y, int& m, int& d);

}  // namespace platform::clock
