// The field table's setters and the conversions every decoder shares.
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::bind::detail {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// A quoted rendering of arbitrary bytes for error texts: printable ASCII as
// is, the usual escapes, everything else below 0x20 as \xNN.
std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (const std::string_view e = text::ShortEscape(c); !e.empty()) {
            out += e;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The character a syntax error points at, in single quotes.
std::string quoteChar(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '\'': return "'\\''";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        default: break;
    }
    if (c < 0x20 || c >= 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
    return std::string("'") + static_cast<char>(c) + "'";
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s) {
    std::size_t i = 0, n = s.size();
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return false;
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == n;
}

std::optional<bool> boolWord(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

std::string instantError(std::string_view text) {
    return "parsing time " + quote(text) + ": expected RFC 3339 form \"" + std::string(kInstantForm) + "\"";
}

std::string boolError(std::string_view text) {
    return "parsing boolean " + quote(text) + ": expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False";
}

const char* kindType(Kind k) {
    switch (k) {
        case Kind::Text:
        case Kind::Secret: return "string";
        case Kind::NumberText: return "number";
        case Kind::Boolean: return "bool";
        case Kind::Instant: return "time";
    }
    return "?";
}

std::string typeError(std::string_view prefix, std::string_view got, const Record& rec, std::string_view key,
                      Kind kind) {
    std::string s(prefix);
    s += ": cannot unmarshal ";
    s += got;
    s += " into field ";
    s += rec.name;
    s += '.';
    s += key;
    s += " of type ";
    s += kindType(kind);
    return s;
}

std::string topError(std::string_view prefix, std::string_view got, const Record& rec) {
    return std::string(prefix) + ": cannot unmarshal " + std::string(got) + " into value of type " +
           std::string(rec.name);
}

// Every format's text reaches the record through here: a text field holds
// what the service can store and will answer, whatever bytes came in. A
// number text is converted by the operation and a secret only compared or
// hashed, never stored as given, so both stay as the format delivered them.
void setText(const Slot& s, std::string v) {
    *std::get<std::string*>(s.target) = s.kind == Kind::Text ? text::StoredForm(v) : std::move(v);
}
void setBool(const Slot& s, bool v) { *std::get<bool*>(s.target) = v; }
// Every decoder stores an instant through here, so that all of them refuse
// the same ones: an instant the database cannot keep and give back as RFC
// 3339 text must not be taken, or the operation answers a record it never
// stored. `key` is the field's key as the format names it.
std::optional<std::string> setTime(const Slot& s, clock::Time v, const Record& rec, std::string_view key) {
    if (!clock::storable(v)) {
        return "parsing time " + quote(clock::formatRFC3339(v)) + " for field " + std::string(rec.name) + "." +
               std::string(key) + ": outside the range " + clock::formatRFC3339(clock::kMinStorable) + " to " +
               clock::formatRFC3339(clock::kMaxStorable);
    }
    *std::get<clock::Time*>(s.target) = v;
    return std::nullopt;
}

// Forms, multipart and XML carry every value as text.
//   trim: blanks around boolean and instant texts are ignored (XML).
std::optional<std::string> setFromText(const Slot& s, std::string_view v, bool trim, const Record& rec,
                                       std::string_view key) {
    switch (s.kind) {
        case Kind::Text:
        case Kind::Secret:
        case Kind::NumberText: setText(s, std::string(v)); return std::nullopt;
        case Kind::Boolean: {
            if (trim) v = trimSpace(v);
            if (v.empty()) {
                setBool(s, false);
                return std::nullopt;
            }
            auto b = boolWord(v);
            if (!b) return boolError(v);
            setBool(s, *b);
            return std::nullopt;
        }
        case Kind::Instant: {
            if (trim) v = trimSpace(v);
            if (v.empty()) return setTime(s, clock::Time{}, rec, key);
            auto t = clock::parseRFC3339(v);
            if (!t) return instantError(v);
            return setTime(s, *t, rec, key);
        }
    }
    return std::nullopt;
}

// Fields take the first value of their form key; absent keys leave them be.
std::optional<std::string> applyValues(const Values& values, const Record& rec) {
    for (const Slot& s : rec.slots) {
        if (s.form.empty()) continue;
        auto it = values.find(s.form);
        if (it == values.end() || it->second.empty()) continue;
        if (auto err = setFromText(s, it->second.front(), false, rec, s.form)) return err;
    }
    return std::nullopt;
}

// Media type without parameters, for the checks where case does not count.
std::string mediaTypeLower(std::string_view ct) {
    auto semi = ct.find(';');
    if (semi != std::string_view::npos) ct = ct.substr(0, semi);
    return lowerASCII(trimSpace(ct));
}

}  // namespace platform::bind::detail
