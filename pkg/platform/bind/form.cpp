// The URL-encoded decoder: the query string and, for POST and PUT, a form body.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"

#include <string>

#include "pkg/platform/http/urlencoded.hpp"

namespace platform::bind {

using namespace detail;

// Pairs from the body and then from the query string are decoded into one map, and the first value
// of each key goes into the record. That order gives the body precedence: with a=1 in the body and
// a=2 in the query, the field gets 1.
std::optional<std::string> parseQuery(std::string_view s, Values& out) {
    std::optional<std::string> first;
    std::string key, value;
    auto unescape = [&](std::string_view in, std::string& dst) {
        size_t bad = 0;
        if (http::percentDecode(in, true, dst, &bad)) return true;
        if (!first) first = "invalid URL escape " + quote(in.substr(bad, 3));
        return false;
    };
    http::forEachPair(s, [&](std::string_view k, std::string_view v) {
        // A pair is stored only when both halves decode; a bad key leaves its value undecoded.
        if (unescape(k, key) && unescape(v, value)) out[key].push_back(value);
        return true;
    });
    return first;
}

namespace detail {

std::optional<std::string> decodeForm(const Input& in, const Record& rec, const Limits& lim) {
    Values values;
    if ((in.method == "POST" || in.method == "PUT") &&
        mediaTypeLower(in.contentType) == "application/x-www-form-urlencoded") {
        if (in.body.size() > lim.formBody) return "http: POST too large";
        // Returning here or below leaves the record untouched, since applyValues runs last.
        if (auto err = parseQuery(in.body, values)) return err;
    }
    if (auto err = parseQuery(in.rawQuery, values)) return err;
    return applyValues(values, rec);
}

}  // namespace detail
}  // namespace platform::bind
