#include "pkg/platform/clock/zone_table.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace platform::clock::detail {
namespace {

// Far inside the range where localtime_r can still express the year in an
// int: beyond it the C library fails and the caller's fallback decides.
constexpr int64_t kSafeSpan = int64_t{1} << 55;

// Bounded big-endian reader over the file's bytes.
struct Bytes {
    std::string_view s;
    size_t i = 0;
    bool take(size_t n, std::string_view& out) {
        if (n > s.size() - i) return false;
        out = s.substr(i, n);
        i += n;
        return true;
    }
    bool skip(size_t n) {
        std::string_view ignored;
        return take(n, ignored);
    }
    static uint64_t be(std::string_view b) {
        uint64_t v = 0;
        for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
        return v;
    }
    bool u32(uint32_t& v) {
        std::string_view b;
        if (!take(4, b)) return false;
        v = static_cast<uint32_t>(be(b));
        return true;
    }
};

struct Header {
    char version = 0;
    uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool readHeader(Bytes& r, Header& h) {
    std::string_view magic;
    if (!r.take(4, magic) || magic != "TZif") return false;
    std::string_view version;
    if (!r.take(1, version) || !r.skip(15)) return false;
    h.version = version[0];
    return r.u32(h.isutcnt) && r.u32(h.isstdcnt) && r.u32(h.leapcnt) && r.u32(h.timecnt) && r.u32(h.typecnt) &&
           r.u32(h.charcnt);
}

// Size of one data block; counts are at most 2^32 each, so no overflow in 64 bits.
uint64_t bodySize(const Header& h, uint64_t timeWidth) {
    return uint64_t{h.timecnt} * timeWidth + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
           uint64_t{h.leapcnt} * (timeWidth + 4) + h.isstdcnt + h.isutcnt;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A zone abbreviation as the C library reads it: three or more letters, or
// <...> around three or more letters, digits and signs.
bool skipName(std::string_view s, size_t& i) {
    size_t j = i;
    while (j < s.size() && isAlpha(s[j])) ++j;
    if (j - i >= 3) {
        i = j;
        return true;
    }
    if (i >= s.size() || s[i] != '<') return false;
    j = i + 1;
    while (j < s.size() && (isAlpha(s[j]) || isDigit(s[j]) || s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || s[j] != '>' || j - (i + 1) < 3) return false;
    i = j + 1;
    return true;
}

// One or two digits, at most `max`.
bool field(std::string_view s, size_t& i, int max, int& v) {
    size_t j = i;
    v = 0;
    while (j < s.size() && isDigit(s[j]) && j - i < 2) v = v * 10 + (s[j++] - '0');
    if (j == i || (j < s.size() && isDigit(s[j])) || v > max) return false;
    i = j;
    return true;
}

}  // namespace

std::optional<int32_t> constantRuleOffset(std::string_view rule) {
    size_t i = 0;
    if (!skipName(rule, i) || i >= rule.size()) return std::nullopt;
    // POSIX offsets count west of UTC: "-5:30" is five and a half hours east.
    int sign = -1;
    if (rule[i] == '+' || rule[i] == '-') sign = rule[i++] == '-' ? 1 : -1;
    int hh = 0, mm = 0, ss = 0;
    if (!field(rule, i, 24, hh)) return std::nullopt;
    if (i < rule.size() && rule[i] == ':' && !field(rule, ++i, 59, mm)) return std::nullopt;
    if (i < rule.size() && rule[i] == ':' && !field(rule, ++i, 59, ss)) return std::nullopt;
    if (i != rule.size()) return std::nullopt;  // a daylight-saving part, or junk
    return sign * (hh * 3600 + mm * 60 + ss);
}

struct LocalTimeType {
    int32_t offset;
    bool dst;
};

// The local time type records (6 bytes each: offset, DST flag, name index).
std::optional<std::vector<LocalTimeType>> readTypes(const Header& h, std::string_view types) {
    std::vector<LocalTimeType> typeList;
    typeList.reserve(h.typecnt);
    for (uint32_t k = 0; k < h.typecnt; ++k) {
        std::string_view t = types.substr(size_t{k} * 6, 6);
        const auto isdst = static_cast<unsigned char>(t[4]);
        const auto abbr = static_cast<unsigned char>(t[5]);
        if (isdst > 1 || abbr > h.charcnt) return std::nullopt;
        typeList.push_back({static_cast<int32_t>(static_cast<uint32_t>(Bytes::be(t.substr(0, 4)))), isdst == 1});
    }
    return typeList;
}

// The transition instants, strictly ascending, and the offset in force
// after each; false when they are out of order or name no type.
bool readTransitions(const Header& h, std::string_view times, std::string_view indices,
                     const std::vector<LocalTimeType>& typeList, ZoneTable& z) {
    z.at.reserve(h.timecnt);
    z.after.reserve(h.timecnt);
    for (uint32_t k = 0; k < h.timecnt; ++k) {
        const auto at = static_cast<int64_t>(Bytes::be(times.substr(size_t{k} * 8, 8)));
        const auto type = static_cast<unsigned char>(indices[k]);
        if (type >= h.typecnt || (k > 0 && at <= z.at.back())) return false;
        z.at.push_back(at);
        z.after.push_back(typeList[type].offset);
    }
    return true;
}

// The bucket index that lets a lookup start near its transition, when the
// transitions span few enough buckets.
void indexBuckets(ZoneTable& z) {
    if (z.at.size() <= 1) return;
    constexpr int64_t kMaxBuckets = 1 << 16;
    const uint64_t span = static_cast<uint64_t>(z.at.back()) - static_cast<uint64_t>(z.at.front());
    if ((span >> ZoneTable::kBucketShift) >= kMaxBuckets) return;
    z.bucketBase = z.at.front();
    const size_t n = static_cast<size_t>(span >> ZoneTable::kBucketShift) + 1;
    z.bucket.resize(n);
    uint32_t k = 0;
    for (size_t b = 0; b < n; ++b) {
        const int64_t start = z.bucketBase + static_cast<int64_t>(b << ZoneTable::kBucketShift);
        while (k + 1 < z.at.size() && z.at[k + 1] <= start) ++k;
        z.bucket[b] = k;
    }
}

// Footer: the rule for instants past the last transition, between two newlines.
std::optional<int32_t> footerOffset(std::string_view rest) {
    if (rest.size() < 2 || rest.front() != '\n' || rest.back() != '\n') return std::nullopt;
    const std::string_view rule = rest.substr(1, rest.size() - 2);
    if (rule.find('\n') != std::string_view::npos) return std::nullopt;
    return constantRuleOffset(rule);
}

std::optional<ZoneTable> parseTZif(std::string_view bytes) {
    Bytes r{bytes};
    Header h;
    // The 32-bit block comes first; only the 64-bit one that follows it
    // covers every instant, so version 1 files are left to the C library.
    if (!readHeader(r, h) || h.version < '2' || !r.skip(bodySize(h, 4))) return std::nullopt;
    if (!readHeader(r, h) || h.version < '2') return std::nullopt;
    if (h.typecnt == 0 || h.isstdcnt > h.typecnt || h.isutcnt > h.typecnt) return std::nullopt;
    if (bodySize(h, 8) > r.s.size() - r.i) return std::nullopt;

    std::string_view times, indices, types;
    r.take(uint64_t{h.timecnt} * 8, times);
    r.take(h.timecnt, indices);
    r.take(uint64_t{h.typecnt} * 6, types);
    r.skip(h.charcnt + uint64_t{h.leapcnt} * 12 + h.isstdcnt + h.isutcnt);

    const auto typeList = readTypes(h, types);
    if (!typeList) return std::nullopt;
    ZoneTable z;
    if (!readTransitions(h, times, indices, *typeList, z)) return std::nullopt;
    indexBuckets(z);
    // Before any transition the C library takes the first standard-time
    // type, or the very first type when all of them are daylight time.
    const auto standard =
        std::find_if(typeList->begin(), typeList->end(), [](const LocalTimeType& t) { return !t.dst; });
    z.beforeFirst = standard != typeList->end() ? standard->offset : typeList->front().offset;
    z.afterLast = footerOffset(r.s.substr(r.i));
    return z;
}

std::optional<int32_t> ZoneTable::lookup(int64_t unix) const {
    if (unix < -kSafeSpan || unix > kSafeSpan) return std::nullopt;
    if (at.empty() || unix < at.front()) return beforeFirst;
    if (unix >= at.back()) return afterLast;
    if (bucket.empty()) {
        const auto next = std::upper_bound(at.begin(), at.end(), unix);
        return after[static_cast<size_t>(next - at.begin()) - 1];
    }
    // at.front() <= unix < at.back() here, so the bucket exists and the scan
    // stops before the last transition.
    size_t k = bucket[static_cast<size_t>((unix - bucketBase) >> kBucketShift)];
    while (at[k + 1] <= unix) ++k;
    return after[k];
}

namespace {

// Where the C library looks for the zone named by TZ: unset means the
// system zone, empty means "Universal", a leading colon is dropped, and a
// relative name lies under TZDIR or the system's zone directory.
std::optional<std::string> zonePath(const char* tz) {
    if (tz == nullptr) return std::string("/etc/localtime");
    std::string_view name = tz;
    if (name.empty()) name = "Universal";
    if (name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') return std::string(name);
    const char* dir = std::getenv("TZDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
    path.push_back('/');
    path.append(name);
    return path;
}

std::optional<ZoneTable> load(const char* tz) {
    const auto path = zonePath(tz);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    // Zone files are a few kilobytes; anything far larger is not one.
    constexpr std::streamsize kMaxSize = 1 << 20;
    std::string bytes(static_cast<size_t>(kMaxSize) + 1, '\0');
    in.read(bytes.data(), kMaxSize + 1);
    const std::streamsize n = in.gcount();
    if (n > kMaxSize || in.bad()) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return parseTZif(bytes);
}

struct LoadedZone {
    bool set;        // TZ was present
    std::string tz;  // its value
    std::optional<ZoneTable> table;
    bool matches(const char* env) const { return env == nullptr ? !set : set && tz == env; }
};

// The zones seen so far, keyed by the TZ text in force when each was first
// asked for. Entries are built once under the mutex and never change or go
// away afterwards, so a reference to one stays valid and is read without
// locking. `last` remembers the entry used most recently, so that the usual
// lookup (TZ as before) takes no lock. Production processes see one TZ for
// their whole life; tests that switch TZ add an entry per zone they use.
struct ZoneCache {
    std::mutex mutex;
    std::deque<LoadedZone> zones;
    std::atomic<const LoadedZone*> last{nullptr};

    const LoadedZone& current() {
        const char* env = std::getenv("TZ");
        if (const LoadedZone* hit = last.load(std::memory_order_acquire); hit != nullptr && hit->matches(env))
            return *hit;
        std::lock_guard lock(mutex);
        auto found = std::find_if(zones.begin(), zones.end(), [&](const LoadedZone& z) { return z.matches(env); });
        if (found == zones.end()) {
            zones.push_back(LoadedZone{env != nullptr, env != nullptr ? env : "", load(env)});
            found = std::prev(zones.end());
        }
        last.store(&*found, std::memory_order_release);
        return *found;
    }
};

}  // namespace

const ZoneTable* localZoneTable() {
    static ZoneCache cache;
    const LoadedZone& z = cache.current();
    return z.table ? &*z.table : nullptr;
}

}  // namespace platform::clock::detail
