#include <gtest/gtest.h>

#include "support/scoped_tz.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/clock/zone_table.hpp"

using namespace platform::clock;

namespace {

int32_t libcOffset(int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

int32_t ours(int64_t unix) { return Time{unix, 0, Zone::local()}.offset(); }

// TZ unset for the life of the object: the system zone applies.
struct UnsetTZ {
    std::optional<std::string> old;
    UnsetTZ() {
        if (const char* o = std::getenv("TZ")) old = o;
        unsetenv("TZ");
        tzset();
    }
    ~UnsetTZ() {
        if (old) setenv("TZ", old->c_str(), 1);
        tzset();
    }
};

// Samples 1900..2100 at an interval that drifts through every time of day;
// wherever the C library's offset changes between two samples, finds the
// exact second of the change and checks the seconds around it as well.
void expectSameAsLibc(const std::string& label) {
    const int64_t from = -2208988800;  // 1900-01-01
    const int64_t to = 4102444800;     // 2100-01-01
    const int64_t stride = 11833;
    int failures = 0;
    auto check = [&](int64_t u) {
        const int32_t want = libcOffset(u), got = ours(u);
        if (want != got && ++failures <= 5) ADD_FAILURE() << label << " at " << u << ": " << got << " != " << want;
    };
    int32_t prev = libcOffset(from);
    for (int64_t u = from; u < to; u += stride) {
        check(u);
        const int32_t cur = libcOffset(u);
        if (cur != prev) {
            int64_t lo = u - stride, hi = u;  // offset(lo) == prev, offset(hi) != prev
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                (libcOffset(mid) == prev ? lo : hi) = mid;
            }
            for (int64_t d = -2; d <= 2; ++d) check(hi + d);
        }
        prev = cur;
    }
    // Far outside the zone files' transitions, and the zero instant.
    for (int64_t u : {kZeroUnix, int64_t{-62135596800} * 2, int64_t{253402300799}, int64_t{1} << 40}) check(u);
    EXPECT_EQ(failures, 0) << label;
}

}  // namespace

TEST(LocalZone, OffsetsMatchTheCLibrary) {
    // Zone files with and without daylight saving, half-hour and 45-minute
    // shifts, abolished DST, a footer rule with DST, the same zone reached
    // three ways, a zone seen again after another, and TZ texts that are no
    // file at all (a POSIX rule, an unknown name, empty).
    const char* zones[] = {
        "UTC",
        "Europe/Berlin",
        "America/New_York",
        "Australia/Lord_Howe",
        "Pacific/Chatham",
        "Asia/Kolkata",
        "America/Sao_Paulo",
        "Africa/Casablanca",
        ":Europe/Berlin",
        "/usr/share/zoneinfo/America/New_York",
        "Europe/Berlin",
        "EST5EDT,M3.2.0,M11.1.0",
        "<+0330>-3:30",
        "Nowhere/Special",
        "",
    };
    for (const char* z : zones) {
        harness::ScopedTZ tz(z);
        expectSameAsLibc(std::string("TZ=") + z);
    }
    UnsetTZ unset;
    expectSameAsLibc("TZ unset");
}

TEST(LocalZone, StepsFollowTheZoneInForce) {
    // The same local instant read under two zones in turn: the lookup must
    // notice that TZ changed.
    const Time t{1625140800, 0, Zone::local()};  // 2021-07-01T12:00:00Z
    {
        harness::ScopedTZ tz("Europe/Berlin");
        EXPECT_EQ(formatRFC3339(t.addDate(0, 0, 1)), "2021-07-02T14:00:00+02:00");
        EXPECT_EQ(formatRFC3339(t.addDate(0, 4, 0)), "2021-11-01T14:00:00+01:00");
    }
    {
        harness::ScopedTZ tz("America/New_York");
        EXPECT_EQ(formatRFC3339(t.addDate(0, 0, 7)), "2021-07-08T08:00:00-04:00");
        EXPECT_EQ(formatRFC3339(t.addDate(0, 0, 130)), "2021-11-08T08:00:00-05:00");
    }
}

namespace {

// A minimal version 2 zone file: an empty 32-bit block, then the 64-bit one.
struct TZifSpec {
    char version = '2';
    std::vector<int64_t> at;
    std::vector<uint8_t> index;
    struct Type {
        int32_t offset;
        uint8_t dst;
        uint8_t abbr;
    };
    std::vector<Type> types;
    std::string chars{"AAA\0", 4};
    std::string footer = "\nAAA-2\n";
};

void be(std::string& out, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

std::string header(char version, size_t timecnt, size_t typecnt, size_t charcnt) {
    std::string h = "TZif";
    h.push_back(version);
    h.append(15, '\0');
    for (uint64_t count :
         {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{timecnt}, uint64_t{typecnt}, uint64_t{charcnt}})
        be(h, count, 4);
    return h;
}

std::string build(const TZifSpec& s) {
    std::string out = header(s.version, 0, 0, 0);
    out += header(s.version, s.at.size(), s.types.size(), s.chars.size());
    for (int64_t t : s.at) be(out, static_cast<uint64_t>(t), 8);
    for (uint8_t i : s.index) out.push_back(static_cast<char>(i));
    for (const auto& t : s.types) {
        be(out, static_cast<uint32_t>(t.offset), 4);
        out.push_back(static_cast<char>(t.dst));
        out.push_back(static_cast<char>(t.abbr));
    }
    out += s.chars;
    return out + s.footer;
}

TZifSpec sample() {
    TZifSpec s;
    s.at = {-1000, 0, 5000};
    s.index = {1, 2, 1};
    s.types = {{7200, 1, 0}, {3600, 0, 0}, {-1800, 1, 0}};
    return s;
}

}  // namespace

TEST(LocalZone, ReadsZoneFiles) {
    using detail::parseTZif;
    const auto z = parseTZif(build(sample()));
    ASSERT_TRUE(z);
    struct Case {
        int64_t unix;
        std::optional<int32_t> offset;
    } cases[] = {
        {-1001, 3600},  // before the first transition: the first standard-time type
        {-1000, 3600},
        {-1, 3600},
        {0, -1800},
        {4999, -1800},
        {5000, 7200},  // from the last transition on: the footer's fixed rule
        {int64_t{1} << 56, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(z->lookup(c.unix), c.offset) << c.unix;

    // A footer with daylight saving leaves the time after the last transition open.
    TZifSpec dst = sample();
    dst.footer = "\nAAA-1BBB,M3.5.0,M10.5.0/3\n";
    EXPECT_EQ(parseTZif(build(dst))->lookup(6000), std::nullopt);
    EXPECT_EQ(parseTZif(build(dst))->lookup(100), -1800);

    // Every defect gives no table at all, so the C library decides.
    auto broken = [](auto change) {
        TZifSpec s = sample();
        change(s);
        return build(s);
    };
    const std::string bad[] = {
        broken([](TZifSpec& s) { s.version = '\0'; }),
        broken([](TZifSpec& s) { s.index[1] = 3; }),
        broken([](TZifSpec& s) { s.types[0].dst = 2; }),
        broken([](TZifSpec& s) { s.types[0].abbr = 5; }),
        broken([](TZifSpec& s) {
            s.at = {0, 0, 5000};
        }),
        broken([](TZifSpec& s) {
            s.at.clear();
            s.index.clear();
            s.types.clear();
        }),
        "TZjf" + build(sample()).substr(4),
    };
    for (const auto& b : bad) EXPECT_FALSE(parseTZif(b));

    // Cut anywhere, a real file is either refused or read with the same
    // transitions (a cut inside the footer only loses the footer).
    std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
    const std::string berlin{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(berlin.size(), 1000u);
    const auto full = parseTZif(berlin);
    ASSERT_TRUE(full);
    for (size_t n = 0; n < berlin.size(); ++n) {
        if (const auto part = parseTZif(std::string_view(berlin).substr(0, n))) {
            EXPECT_EQ(part->at, full->at) << n;
        }
    }
}

TEST(LocalZone, FixedFooterRules) {
    struct Case {
        const char* rule;
        std::optional<int32_t> offset;
    } cases[] = {
        {"IST-5:30", 19800}, {"<-03>3", -10800},      {"UTC0", 0},     {"<+0545>-5:45", 20700},
        {"<+01>-1", 3600},   {"XYZ+4:15:30", -15330}, {"EST5EDT", {}}, {"CET-1CEST,M3.5.0,M10.5.0/3", {}},
        {"AB5", {}},         {"<AB>5", {}},           {"ABC", {}},     {"ABC+25", {}},
        {"ABC5:60", {}},     {"ABC123", {}},          {"ABC5x", {}},   {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::constantRuleOffset(c.rule), c.offset) << c.rule;
}
