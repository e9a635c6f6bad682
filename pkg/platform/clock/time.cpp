/*
 * Converts between instants and calendar readings in a zone, and reads and writes timestamps as
 * text. The calendar work runs through a count of days since 1970-01-01: civilIn adds the zone's
 * offset and splits the sum into days and time of day, while fromCivilIn builds the sum again and
 * fromWallIn takes the offset off. The calendar functions create one LocalOffsets per call and
 * hand it down through these helpers. Both parsers fill a Civil and pass it to fromCivil, so text
 * and calendar steps share the same arithmetic.
 */
#include "pkg/platform/clock/time.hpp"

#include <chrono>
#include <ctime>

#include "pkg/platform/clock/zone_table.hpp"

namespace platform::clock {
namespace {

// Rounds towards minus infinity where '/' rounds towards zero: floorDiv(-1, 86400) is -1, not 0.
// Instants before 1970 and months before January rely on this.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int32_t libcOffsetAt(int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    // A failed conversion, such as a year too large for tm, is read as offset 0.
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

// Offsets of the local zone for one operation: the zone's table is looked up
// once (on first need) and reused for every instant the operation reads,
// with localtime_r wherever the table cannot tell.
class LocalOffsets {
public:
    int32_t at(int64_t unix) {
        if (!resolved_) {
            table_ = detail::localZoneTable();
            resolved_ = true;
        }
        if (table_ != nullptr)
            if (const auto off = table_->lookup(unix)) return *off;
        return libcOffsetAt(unix);
    }

private:
    // Not owned. A null pointer can also mean that there is no usable table, so resolved_ records
    // that the lookup was made and keeps it from being repeated.
    const detail::ZoneTable* table_ = nullptr;
    bool resolved_ = false;
};

// A fixed zone answers from its own offset and never triggers the table lookup.
int32_t offsetIn(const Time& t, LocalOffsets& local) {
    return t.zone.kind == Zone::Kind::Fixed ? t.zone.offset : local.at(t.unix);
}

Civil civilIn(const Time& t, LocalOffsets& local) {
    const int64_t secs = t.unix + offsetIn(t, local);
    // Flooring keeps rem within 0..86399: for secs = -1, days is -1 and rem is 86399, which reads
    // as 1969-12-31 23:59:59.
    const int64_t days = floorDiv(secs, 86400);
    const int64_t rem = secs - days * 86400;
    Civil c;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    c.nsec = t.nsec;
    return c;
}

// The instant whose reading in zone z is `wall` seconds past 1970-01-01T00:00
// on that zone's clock.
Time fromWallIn(int64_t wall, int32_t nsec, Zone z, LocalOffsets& local) {
    int64_t unix = wall;
    if (z.kind == Zone::Kind::Fixed) {
        unix -= z.offset;
    } else {
        // Guess with the offset in force at the civil reading taken as UTC,
        // then correct once when that guess lands across a transition.
        const int32_t guess = local.at(unix);
        int32_t off = guess;
        // Take a zone that moves from +1 h to +2 h at 01:00 UTC. The wall time 01:30 guesses +2 h,
        // which leads back to 23:30 UTC, where +1 h holds; the result is 00:30 UTC. A guess of 0
        // would only look up the same instant again.
        if (guess != 0) {
            const int32_t again = local.at(unix - guess);
            if (again != guess) off = again;
        }
        unix -= off;
    }
    return Time{unix, nsec, z};
}

Time fromCivilIn(const Civil& c, Zone z, LocalOffsets& local) {
    // Normalise the month into the year first, then let the day count carry
    // any overflow forward (31 January + 1 month = 3 March).
    int64_t m0 = static_cast<int64_t>(c.month) - 1;
    // Month 14 gives m0 = 13, so one year is carried and the month becomes 2. Month 0 gives m0 =
    // -1, which is December of the year before.
    int64_t year = c.year + floorDiv(m0, 12);
    int64_t month = m0 - floorDiv(m0, 12) * 12 + 1;
    int64_t ns = c.nsec;
    // Nanoseconds outside 0..999999999 carry into the seconds: -1 becomes one second less and
    // 999999999, keeping Time's range for nsec.
    int64_t sec = c.second + floorDiv(ns, 1'000'000'000);
    ns -= floorDiv(ns, 1'000'000'000) * 1'000'000'000;
    const int64_t days = daysFromCivil(year, month, 1) + c.day - 1;
    const int64_t wall = days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + sec;
    return fromWallIn(wall, static_cast<int32_t>(ns), z, local);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table.
int daysIn(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Correct for 0..99 only; a larger value would yield a character beyond '9'.
void put2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Pads to at least four digits after the sign: 33 gives "0033", -5 gives "-0005", and 12345 keeps
// all five.
void putYear(std::string& out, int64_t y) {
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    std::string digits = std::to_string(y);
    for (size_t i = digits.size(); i < 4; ++i) out.push_back('0');
    out += digits;
}

// Fixed-width decimal field reader for the parsers below.
struct Reader {
    std::string_view s;
    size_t i = 0;
    // Needs exactly n digits. On failure the position does not move, but v may already hold part
    // of the number.
    bool digits(size_t n, int64_t& v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        return true;
    }
    // Moves on only when the character matches, so callers can test one alternative after another.
    bool lit(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool done() const { return i == s.size(); }
    char peek() const { return i < s.size() ? s[i] : '\0'; }
    // '.' followed by 1..n digits; scaled to nanoseconds, extra digits cut.
    bool fraction(int32_t& ns) {
        // No '.' at all is a success with ns = 0, while a '.' without digits fails. For ".5", v is
        // 5 after one digit and is multiplied by ten eight times, giving 500000000.
        ns = 0;
        if (!lit('.')) return true;
        size_t start = i;
        int64_t v = 0;
        int n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are still consumed, so that the zone is read from the right
            // place.
            if (n < 9) {
                v = v * 10 + (s[i] - '0');
                ++n;
            }
            ++i;
        }
        if (i == start) return false;
        while (n++ < 9) v *= 10;
        ns = static_cast<int32_t>(v);
        return true;
    }
};

// The month is checked before daysIn uses it as an index. Hours, minutes and seconds need no lower
// bound because Reader::digits never yields a negative number. A seconds field of 60 is refused.
bool validClock(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t se) {
    return mo >= 1 && mo <= 12 && d >= 1 && d <= daysIn(y, static_cast<int>(mo)) && h < 24 && mi < 60 && se < 60;
}

}  // namespace

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day at the end, and grouped in eras of 400
    // years or 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. For day 0, doe is 135080 and (135080 - 92 +
    // 3 - 0) / 365 gives 369; then doy is 306 and mp 10, which is 1 January, so the year goes up
    // by one to 1970.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

int32_t Time::offset() const {
    LocalOffsets local;
    return offsetIn(*this, local);
}

Civil Time::civil() const {
    LocalOffsets local;
    return civilIn(*this, local);
}

Time fromCivil(const Civil& c, Zone z) {
    LocalOffsets local;
    return fromCivilIn(c, z, local);
}

Time Time::addDate(int64_t years, int64_t months, int64_t days) const {
    LocalOffsets local;
    if (years == 0 && months == 0) {
        // Whole days only: the wall clock moves by whole days and keeps its
        // time of day, with no trip through the calendar (the daily and weekly
        // walks take this path on every step).
        return fromWallIn(unix + offsetIn(*this, local) + days * 86400, nsec, zone, local);
    }
    Civil c = civilIn(*this, local);
    // Months fold into the year; then the day count carries any overflow
    // forward through an absolute day number (31 January + 1 month = 3 March).
    const int64_t m = int64_t{c.month} - 1 + months;
    const int64_t year = c.year + years + floorDiv(m, 12);
    const int64_t month = m - floorDiv(m, 12) * 12 + 1;
    // The day is added to the first of the month, so one that the target month lacks still gives a
    // valid day number; negative days work the same way.
    const int64_t dayNumber = daysFromCivil(year, month, 1) + (c.day - 1) + days;
    civilFromDays(dayNumber, c.year, c.month, c.day);
    return fromCivilIn(c, zone, local);
}

Time firstOfMonth(const Time& t, int monthsAhead) {
    LocalOffsets local;
    Civil c = civilIn(t, local);
    // Civil's defaults already stand for day 1 at midnight, so just the year and month are set.
    // From December with monthsAhead = 1, m is 12, which gives January of the next year.
    Civil f;
    const int64_t m = int64_t{c.month} - 1 + monthsAhead;
    f.year = c.year + floorDiv(m, 12);
    f.month = static_cast<int>(m - floorDiv(m, 12) * 12 + 1);
    return fromCivilIn(f, t.zone, local);
}

void appendRFC3339(std::string& out, const Time& t) {
    LocalOffsets local;
    const int32_t off = offsetIn(t, local);
    // The nested call uses UTC, whose offset is 0, so it goes no deeper than once.
    if (off % 60 != 0) {
        appendRFC3339(out, t.in(Zone::utc()));
        return;
    }
    const Civil c = civilIn(t, local);
    putYear(out, c.year);
    out.push_back('-');
    put2(out, c.month);
    out.push_back('-');
    put2(out, c.day);
    out.push_back('T');
    put2(out, c.hour);
    out.push_back(':');
    put2(out, c.minute);
    out.push_back(':');
    put2(out, c.second);
    if (c.nsec != 0) {
        char frac[10];
        int32_t v = c.nsec;
        // Filling from the right keeps leading zeros: 5000000 becomes "005000000" and, once
        // trimmed, ".005".
        for (int k = 8; k >= 0; --k) {
            frac[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        int len = 9;
        while (len > 0 && frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, static_cast<size_t>(len));
    }
    if (off == 0) {
        out.push_back('Z');
    } else {
        // Split the absolute value so that the sign is written just once: -19800 gives "-05:30".
        int32_t a = off < 0 ? -off : off;
        out.push_back(off < 0 ? '-' : '+');
        put2(out, a / 3600);
        out.push_back(':');
        put2(out, a / 60 % 60);
    }
}

std::string formatRFC3339(const Time& t) {
    std::string s;
    // 35 characters hold a four-digit year, nine fraction digits and a numeric offset.
    s.reserve(35);
    appendRFC3339(s, t);
    return s;
}

std::optional<Time> parseRFC3339(std::string_view s) {
    Reader r{s};
    int64_t y, mo, d, h, mi, se;
    if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d) || !r.lit('T') ||
        !r.digits(2, h) || !r.lit(':') || !r.digits(2, mi) || !r.lit(':') || !r.digits(2, se))
        return std::nullopt;
    int32_t ns;
    if (!r.fraction(ns)) return std::nullopt;
    if (!validClock(y, mo, d, h, mi, se)) return std::nullopt;
    Civil c{
        y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi), static_cast<int>(se),
        ns};
    if (r.lit('Z')) {
        if (!r.done()) return std::nullopt;
        return fromCivil(c, Zone::utc());
    }
    const char sign = r.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++r.i;
    int64_t oh, om;
    if (!r.digits(2, oh) || !r.lit(':') || !r.digits(2, om) || !r.done() || oh >= 24 || om >= 60) return std::nullopt;
    const int32_t off = static_cast<int32_t>((oh * 3600 + om * 60) * (sign == '-' ? -1 : 1));
    Time t = fromCivil(c, Zone::fixed(off));
    // An offset that is the local zone's own at that instant is read as the
    // local zone, so that calendar steps follow its daylight-saving rules.
    LocalOffsets local;
    // Only the zone label changes here, never the instant. A zero offset is left out, so "+00:00"
    // stays fixed at UTC even where local time equals UTC.
    if (off != 0 && local.at(t.unix) == off) t.zone = Zone::local();
    return t;
}

std::optional<Time> parsePgTimestamptz(std::string_view s) {
    Reader r{s};
    int64_t y, mo, d, h, mi, se;
    if (!r.digits(4, y)) return std::nullopt;
    // Years past 9999 are written with more digits.
    while (r.peek() >= '0' && r.peek() <= '9') {
        y = y * 10 + (r.peek() - '0');
        ++r.i;
    }
    if (!r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d) || !(r.lit(' ') || r.lit('T')) ||
        !r.digits(2, h) || !r.lit(':') || !r.digits(2, mi) || !r.lit(':') || !r.digits(2, se))
        return std::nullopt;
    int32_t ns;
    if (!r.fraction(ns)) return std::nullopt;
    int32_t off = 0;
    const char sign = r.peek();
    if (sign == '+' || sign == '-') {
        ++r.i;
        int64_t oh = 0, om = 0, os = 0;
        if (!r.digits(2, oh)) return std::nullopt;
        // Minutes and seconds of the offset are optional: "+05" gives 18000 and "+00:19:32" gives
        // 1172. The offset stays a fixed zone, with no switch to the local one as in parseRFC3339.
        if (r.lit(':') && !r.digits(2, om)) return std::nullopt;
        if (r.lit(':') && !r.digits(2, os)) return std::nullopt;
        off = static_cast<int32_t>((oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1));
    } else if (!r.lit('Z')) {
        return std::nullopt;
    }
    if (!r.done()) return std::nullopt;
    Civil c{
        y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi), static_cast<int>(se),
        ns};
    return fromCivil(c, Zone::fixed(off));
}

std::string formatPgUTC(const Time& t) {
    // Moving to UTC first means the text ends in "Z" whatever zone t carries.
    Time u = t.in(Zone::utc());
    std::string s;
    s.reserve(32);
    appendRFC3339(s, u);
    return s;
}

namespace {
struct SystemClock final : Clock {
    Time now() const override {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), Zone::local()};
    }
};
}  // namespace

const Clock& systemClock() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const SystemClock clock;
    return clock;
}

}  // namespace platform::clock
