#pragma once
// Internal to the clock: the local zone's offsets read once from its TZif
// file, so that calendar steps in the local zone need no localtime_r call.
// The table only answers where the C library provably gives the same
// tm_gmtoff; everywhere else the caller asks localtime_r.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::clock::detail {

struct ZoneTable {
    std::vector<int64_t> at;     // transition instants, strictly ascending
    std::vector<int32_t> after;  // offset in force from at[i] up to at[i + 1]
    int32_t beforeFirst = 0;     // before at[0], or always when there is none
    // After the last transition the file's footer rule applies. Only a rule
    // without daylight saving fixes one offset; any other rule is left to
    // localtime_r.
    std::optional<int32_t> afterLast;
    // Shortcut into `at`: bucket k holds the index of the last transition at
    // or before bucketBase + k * 2^kBucketShift, so a lookup starts next to
    // its answer instead of searching. Empty when the transitions span too
    // much time for a small index.
    static constexpr int kBucketShift = 21;  // about 24 days
    int64_t bucketBase = 0;
    std::vector<uint32_t> bucket;

    // The offset in force at `unix`, or empty where the table cannot tell.
    std::optional<int32_t> lookup(int64_t unix) const;
};

// Reads a TZif file of version 2 or later (its 64-bit part). Anything it
// cannot check completely (version 1, a count out of range, an index past
// its table, unsorted transitions, a truncated body) gives an empty result.
std::optional<ZoneTable> parseTZif(std::string_view bytes);

// The fixed offset (seconds east) of a footer rule that has no daylight
// saving part ("IST-5:30", "<-03>3"); empty for any other text.
std::optional<int32_t> constantRuleOffset(std::string_view rule);

// The table of the zone named by TZ as it reads now (the system zone when
// unset), loaded on first use; null when TZ is a rule string or the file
// cannot be read or checked. The pointer stays valid for the process's life.
const ZoneTable* localZoneTable();

}  // namespace platform::clock::detail
