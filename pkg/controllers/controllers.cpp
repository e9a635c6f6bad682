#include "pkg/controllers/controllers.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/text/text.hpp"

namespace controllers {
namespace {

// Characters that may stand between a sort field and its direction. They
// are applied one after the other, each on the result of the one before, so
// the order decides which one wins when a text holds several.
constexpr std::string_view dividers[] = {"|", " ", ".", "/", ","};

// An optional sign and decimal digits; anything else is 0 and is not
// reported. Values past the 64-bit range stay at the nearest bound.
int64_t parseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    // Accumulate towards the sign's own bound so that the minimum, whose
    // magnitude has no positive counterpart, is reached exactly.
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    int64_t v = 0;
    for (char c : s) {
        const int d = c - '0';
        if (negative) {
            if (v < (min + d) / 10) return min;
            v = v * 10 - d;
        } else {
            if (v > (max - d) / 10) return max;
            v = v * 10 + d;
        }
    }
    return v;
}

// Collapses the client's sort text into exactly one ordering term "field
// DIRECTION". A text without any divider stays as received (no snake-casing),
// so a bare field must already be a column name.
std::string normaliseSort(std::string_view sortBy) {
    std::string sort(sortBy);
    for (std::string_view divider : dividers) {
        const auto pieces = platform::text::Split(sort, divider);
        if (pieces.size() < 2) continue;
        std::string direction(pieces[1]);
        // The accepted directions are ASCII words; other letters stay as
        // they are and make the term name a column, which the database
        // refuses.
        for (char& c : direction)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        sort = platform::text::ToSnakeCase(pieces[0]) + " " + direction;
    }
    return sort;
}

}  // namespace

models::Params ReadParams(const platform::http::Context& ctx) {
    models::Params p;
    p.SortBy = normaliseSort(ctx.query("sortBy"));
    p.Embed = ctx.query("embed");
    p.Page = parseInteger(ctx.query("page"));
    p.Rpp = parseInteger(ctx.query("rpp"));
    return p;
}

QueriedInstant QueryInstant(const platform::http::Context& ctx, const char* key) {
    const std::string text = ctx.query(key);
    if (text.empty()) return {};
    auto t = platform::clock::parseRFC3339(text);
    if (!t || !platform::clock::storable(*t)) return {std::nullopt, true};
    return {t, false};
}

}  // namespace controllers
