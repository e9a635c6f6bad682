// The body decoders. All of them fill a record through its slot table; the
// conversions shared by several formats (text to boolean, text to instant,
// number literal checks) live at the top.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/http/urlencoded.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <istream>
#include <sstream>
#include <unistd.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <pugixml.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace platform::bind {

using detail::Record;
using detail::Slot;

namespace {

// Serves the error texts alone; the parsing itself is left to clock::parseRFC3339.
constexpr std::string_view kInstantForm = "2006-01-02T15:04:05Z07:00";

// Works on ASCII without the locale; bytes from 0x80 up pass unchanged, so UTF-8 sequences
// survive.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

// The lengths are compared first, which also keeps std::equal from reading past the end of b.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// Returns a view into the same bytes, so the result must not outlive the text it was cut from.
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
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // DEL is escaped along with the control bytes, 0x01 giving \x01. Bytes from 0x80
                // up take the other branch and are copied raw, so UTF-8 text stays readable.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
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
    // Unlike quote, this escapes bytes from 0x80 up too: one byte of a longer UTF-8 sequence is
    // not text on its own, so the first byte of an accented letter shows as '\xc3'.
    if (c < 0x20 || c >= 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
    return std::string("'") + static_cast<char>(c) + "'";
}

// Invalid UTF-8 becomes U+FFFD, one per offending byte, so decoded text is
// always valid UTF-8 by the time it reaches storage.
void appendValidUTF8(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The range allowed for the second byte. It is narrowed below for lead bytes where the
        // full range would admit overlong forms, surrogates or values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        // The length test comes before the reads, so a sequence cut off at the end of the text is
        // refused without touching bytes past it.
        bool ok = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            // Moves on by one byte, not by the expected length, so a good character right after a
            // broken one is kept: e2 82 41 gives two U+FFFD and then "A".
            ++i;
        }
    }
}

std::string validUTF8(std::string_view s) {
    std::string out;
    // A first guess only: each offending byte grows to three in the output.
    out.reserve(s.size());
    appendValidUTF8(out, s);
    return out;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s) {
    std::size_t i = 0, n = s.size();
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return false;
    // A leading zero ends the integer part, so "01" stops with i = 1 while n = 2 and fails the
    // last test.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        // A point needs a digit after it: "1." is refused, "1.0" passes.
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    // Anything left over refuses the text, blanks included; the empty text has already failed at
    // its first digit.
    return i == n;
}

// The word list for forms, multipart and XML; YAML has its own. An empty optional means "not a
// boolean word", which keeps bad text apart from false.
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

// The wording for clients, not the C++ type: number text is reported as "number" although a string
// holds it.
const char* kindType(Kind k) {
    switch (k) {
        case Kind::Text: return "string";
        case Kind::NumberText: return "number";
        case Kind::Boolean: return "bool";
        case Kind::Instant: return "time";
    }
    return "?";
}

// Builds texts such as "json: cannot unmarshal string into field Login.rememberMe of type bool".
// The key is passed in because each format names the field in its own way.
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

// For a body whose outermost value is not a record, where no field can be named.
std::string topError(std::string_view prefix, std::string_view got, const Record& rec) {
    return std::string(prefix) + ": cannot unmarshal " + std::string(got) + " into value of type " +
           std::string(rec.name);
}

// std::get throws when the slot holds another pointer type, so callers look at the slot's kind
// before they choose a setter.
void setText(const Slot& s, std::string v) { *std::get<std::string*>(s.target) = std::move(v); }
void setBool(const Slot& s, bool v) { *std::get<bool*>(s.target) = v; }
// Every decoder stores an instant through here, so that all of them refuse
// the same ones: an instant the database cannot keep and give back as RFC
// 3339 text must not be taken, or the operation answers a record it never
// stored. `key` is the field's key as the format names it.
std::optional<std::string> setTime(const Slot& s, clock::Time v, const Record& rec, std::string_view key) {
    // The check comes before the store, so a refused instant leaves the member as it was.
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
    // Text and number text are copied unchanged. The number grammar check belongs to the JSON and
    // MessagePack string paths.
    switch (s.kind) {
        case Kind::Text:
        case Kind::NumberText:
            setText(s, std::string(v));
            return std::nullopt;
        case Kind::Boolean: {
            if (trim) v = trimSpace(v);
            // An empty text means false here rather than an error, which lets a form send the
            // field without a value.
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
            // An empty text stands for the default instant. It still goes through setTime, so the
            // range check applies to it as well.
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
    // Walks the slots and not the values: keys without a slot are ignored, and with several bad
    // fields the first in table order is the one reported.
    for (const Slot& s : rec.slots) {
        if (s.form.empty()) continue;
        auto it = values.find(s.form);
        // The test for an empty list protects the front() call below.
        if (it == values.end() || it->second.empty()) continue;
        if (auto err = setFromText(s, it->second.front(), false, rec, s.form)) return err;
    }
    return std::nullopt;
}

// Media type without parameters, for the checks where case does not count.
std::string mediaTypeLower(std::string_view ct) {
    // Turns "Application/X-WWW-Form-Urlencoded; charset=utf-8" into
    // "application/x-www-form-urlencoded".
    auto semi = ct.find(';');
    if (semi != std::string_view::npos) ct = ct.substr(0, semi);
    return lowerASCII(trimSpace(ct));
}

// ---------------------------------------------------------------- JSON

struct JsonHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonHandler> {
    // Members are written while the parse is still running, so a body that fails halfway leaves
    // the earlier members set; a caller that gets an error must not use the record.
    const Record& rec;
    std::size_t maxDepth;
    std::size_t depth = 0;         // containers currently open
    bool inRecord = false;         // the top-level value is an object
    const Slot* field = nullptr;   // member whose value comes next (depth 1 only)
    std::optional<std::string> semantic;  // first conversion error; syntax errors take precedence
    std::optional<std::string> fatal;     // depth exceeded

    JsonHandler(const Record& r, std::size_t d) : rec(r), maxDepth(d) {}

    // Keeps the first conversion error and lets the parse go on, so that a syntax error further
    // down can still be found.
    void fail(std::string e) {
        if (!semantic) semantic = std::move(e);
    }
    void wrongType(const Slot* f, const char* got) { fail(typeError("json", got, rec, f->json, f->kind)); }

    // Returns the member the current scalar belongs to, or null; handles the
    // top level, where only an object (or null) is acceptable.
    const Slot* target(const char* jsonType, bool isNull) {
        if (depth == 0) {
            // A bare null as the whole body is accepted and fills nothing; any other bare scalar
            // is a type error.
            if (!isNull) fail(topError("json", jsonType, rec));
            return nullptr;
        }
        if (depth == 1 && inRecord) {
            const Slot* f = field;
            // Uses up the key, so that one key feeds one value at most.
            field = nullptr;
            return f;
        }
        // Reached by scalars inside nested containers or inside a top-level array, which belong to
        // no member.
        return nullptr;
    }

    // Calls target for its side effect: the pending key is used up and the member keeps its value,
    // so null reads like an absent key.
    bool Null() {
        target("null", true);
        return true;
    }
    bool Bool(bool b) {
        if (const Slot* f = target("bool", false)) {
            if (f->kind == Kind::Boolean) {
                setBool(*f, b);
            } else {
                wrongType(f, "bool");
            }
        }
        return true;
    }
    // The reader is told to hand numbers over as text, so they arrive here with the digits as sent
    // and never pass through a double.
    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        if (const Slot* f = target("number", false)) {
            if (f->kind == Kind::NumberText) {
                setText(*f, std::string(str, len));
            } else {
                wrongType(f, "number");
            }
        }
        return true;
    }
    bool String(const char* str, rapidjson::SizeType len, bool) {
        const Slot* f = target("string", false);
        if (!f) return true;
        std::string_view v(str, len);
        switch (f->kind) {
            case Kind::Text:
                // The reader is not asked to check encodings, so broken UTF-8 inside a string is
                // repaired here.
                setText(*f, validUTF8(v));
                break;
            case Kind::NumberText:
                // A number may also come quoted: "12.5" in quotes is taken, while "abc" and the
                // empty string are refused.
                if (!isNumberLiteral(v)) {
                    // Quoted twice because the offending value was itself a JSON string: abc is
                    // shown as "\"abc\"".
                    fail("json: invalid number literal, trying to unmarshal " + quote(quote(v)) + " into Number");
                } else {
                    setText(*f, std::string(v));
                }
                break;
            case Kind::Boolean:
                wrongType(f, "string");
                break;
            case Kind::Instant:
                if (auto t = clock::parseRFC3339(v)) {
                    if (auto err = setTime(*f, *t, rec, f->json)) fail(*err);
                } else {
                    fail(instantError(v));
                }
                break;
        }
        return true;
    }
    // Shared by objects and arrays. A container where a member expects a scalar is recorded as a
    // type error and its contents are then passed over.
    bool open(const char* what, bool object) {
        if (depth == 0) {
            if (object) {
                inRecord = true;
            } else {
                fail(topError("json", what, rec));
            }
        } else if (depth == 1 && inRecord && field) {
            wrongType(field, what);
            field = nullptr;
        }
        // Counts after opening, so maxDepth containers may be open at once: with a limit of 2, the
        // third nested bracket fails. Returning false makes the reader stop at once.
        if (++depth > maxDepth) {
            fatal = "json: exceeded max depth";
            return false;
        }
        return true;
    }
    bool StartObject() { return open("object", true); }
    bool StartArray() { return open("array", false); }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool Key(const char* str, rapidjson::SizeType len, bool) {
        // Keys of nested objects are ignored, so an "email" inside an inner object never reaches
        // the record. An unknown key gives null, and its value is then dropped.
        if (depth == 1 && inRecord) field = matchKey(std::string_view(str, len));
        return true;
    }

    // Exact key first, then the first member equal under case folding.
    const Slot* matchKey(std::string_view key) const {
        // A full pass for exact matches comes first; otherwise an earlier row equal but for case
        // could take a key that a later row spells exactly.
        for (const Slot& s : rec.slots)
            if (s.json == key) return &s;
        std::string folded = foldKey(key);
        for (const Slot& s : rec.slots)
            if (equalFoldASCII(s.json, folded)) return &s;
        return nullptr;
    }

    // ASCII case plus the two non-ASCII letters that fold onto ASCII ones
    // (KELVIN SIGN onto k, LONG S onto s).
    static std::string foldKey(std::string_view key) {
        std::string out;
        out.reserve(key.size());
        for (std::size_t i = 0; i < key.size(); ++i) {
            // substr clamps at the end of the key, so the comparison is valid even on the last
            // byte.
            if (key.substr(i, 3) == "\xe2\x84\xaa") {
                out += 'k';
                // With the loop's own step this passes all three bytes of the sign; the two-byte
                // letter below adds one for the same reason.
                i += 2;
            } else if (key.substr(i, 2) == "\xc5\xbf") {
                out += 's';
                i += 1;
            } else {
                out += lowerASCII(key[i]);
            }
        }
        return out;
    }
};

// Reads exactly four hex digits of either case: "00e9" gives 14 * 16 + 9 = 233. Too little text or
// another character gives no value.
std::optional<uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// JSON allows any \uXXXX escape, unpaired UTF-16 surrogates included; the
// reader refuses those, so they are rewritten to \uFFFD first (same length,
// so error offsets still point into the original body). Empty optional when
// the body needs no change.
std::optional<std::string> replaceLoneSurrogates(std::string_view body) {
    if (body.find("\\u") == std::string_view::npos) return std::nullopt;
    std::optional<std::string> out;
    // Escapes have a meaning inside strings alone, so the scan tracks the quotes to know where it
    // stands.
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 >= body.size()) break;
        if (body[i + 1] != 'u') {
            ++i;  // a one-letter escape, \" and \\ included
            continue;
        }
        auto cp = hex4(body, i + 2);
        // Bad hex digits are left in place, so the reader reports them at their own offset.
        if (!cp) {
            ++i;
            continue;
        }
        bool lone = false;
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            // A high surrogate needs a low one in the escape right after it. hex4 has already
            // shown that i + 6 is within the body, so substr cannot throw.
            auto low = body.substr(i + 6, 2) == "\\u" ? hex4(body, i + 8) : std::nullopt;
            if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                // Both escapes take twelve characters; the loop adds the last one.
                i += 11;  // a proper pair
                continue;
            }
            lone = true;
        } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
            lone = true;
        }
        if (lone) {
            // The copy is made at the first replacement. Scanning goes on in body while writes go
            // to the copy, which works because both keep the same length.
            if (!out) out.emplace(body);
            out->replace(i + 2, 4, "fffd");
        }
        // Passes the rest of a six-character escape together with the loop's step.
        i += 5;
    }
    return out;
}

std::string jsonSyntaxError(rapidjson::ParseErrorCode code, std::size_t off, std::string_view body) {
    using namespace rapidjson;
    // An offset at the end means the text ran out: "EOF" when there was no value at all,
    // "unexpected EOF" when one was cut short. The test also guards the read of body[off] below.
    if (off >= body.size()) return code == kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF";
    auto c = static_cast<unsigned char>(body[off]);
    auto at = [&](const char* context) { return "invalid character " + quoteChar(c) + " " + context; };
    switch (code) {
        case kParseErrorDocumentEmpty:
        case kParseErrorValueInvalid: return at("looking for beginning of value");
        case kParseErrorObjectMissName: return at("looking for beginning of object key string");
        case kParseErrorObjectMissColon: return at("after object key");
        case kParseErrorObjectMissCommaOrCurlyBracket: return at("after object key:value pair");
        case kParseErrorArrayMissCommaOrSquareBracket: return at("after array element");
        case kParseErrorStringUnicodeEscapeInvalidHex:
            // `off` is the backslash; name the first non-hex digit after "\u".
            for (std::size_t i = off + 2; i < off + 6; ++i) {
                if (i >= body.size()) return "unexpected EOF";
                if (!std::isxdigit(static_cast<unsigned char>(body[i])))
                    return "invalid character " + quoteChar(static_cast<unsigned char>(body[i])) +
                           " in \\u hexadecimal character escape";
            }
            return "invalid \\u escape in string literal";
        case kParseErrorStringUnicodeSurrogateInvalid: return "invalid UTF-16 surrogate pair in string literal";
        case kParseErrorStringEscapeInvalid:
            // Two cases share this code. At a backslash the character after it is the one to name;
            // otherwise the character at the offset is itself the culprit.
            if (c == '\\') {
                if (off + 1 >= body.size()) return "unexpected EOF";
                return "invalid character " + quoteChar(static_cast<unsigned char>(body[off + 1])) +
                       " in string escape code";
            }
            return at("in string literal");
        case kParseErrorStringMissQuotationMark: return at("in string literal");
        case kParseErrorNumberMissFraction: return at("after decimal point in numeric literal");
        case kParseErrorNumberMissExponent: return at("in exponent of numeric literal");
        case kParseErrorNumberTooBig: return "json: number literal out of range";
        // Codes without a wording of their own fall back to the library's English text.
        default: return std::string("json: ") + GetParseError_En(code);
    }
}

// ---------------------------------------------------------------- XML

std::string_view localName(std::string_view qname) {
    // Drops a namespace prefix without checking it, so "x:Email" and "Email" name the same member.
    auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// ---------------------------------------------------------------- YAML

struct YamlAbort {
    // Carries an error out of the YAML callbacks. They return void, so throwing is how they stop
    // the parser; decodeYAML catches it and returns the text.
    std::string text;
};

// Exact words in the listed spellings: "yEs" and "1" are not booleans here. out is written on a
// match alone.
bool isYamlBoolWord(std::string_view v, bool& out) {
    static constexpr std::string_view yes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
    static constexpr std::string_view no[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
    for (auto w : yes)
        if (v == w) return out = true, true;
    for (auto w : no)
        if (v == w) return out = false, true;
    return false;
}

// Fills the record from parser events. YAML reports the keys and values of a mapping as the same
// kind of node, so the handler has to count turns to tell them apart, and it stops at the first
// error, where JSON keeps reading.
struct YamlHandler : YAML::EventHandler {
    const Record& rec;
    std::size_t maxDepth;
    std::size_t depth = 0;
    bool inRecord = false;
    // Flips with each node directly inside the root mapping: true when the next one is a key,
    // false when it is that key's value.
    bool expectKey = true;
    const Slot* field = nullptr;
    bool seenRoot = false;

    YamlHandler(const Record& r, std::size_t d) : rec(r), maxDepth(d) {}

    [[noreturn]] void abort(std::string t) { throw YamlAbort{std::move(t)}; }

    const Slot* byKey(std::string_view key) const {
        // The key must be the member name in lower case: TransactionDate is reached by
        // "transactiondate", and "transactionDate" finds nothing.
        for (const Slot& s : rec.slots)
            if (lowerASCII(s.name) == key) return &s;
        return nullptr;
    }

    // A node begins. Returns the member it is the value of, if any.
    const Slot* node(const char* what, bool isNull) {
        if (depth == 0) {
            if (seenRoot) return nullptr;
            seenRoot = true;
            // The root must be a mapping or null; a null root leaves the record untouched.
            if (!isNull && std::string_view(what) != "!!map") abort(topError("yaml", what, rec));
            return nullptr;
        }
        // Nodes deeper down leave expectKey alone, so a nested mapping counts as one value and the
        // turns stay in step.
        if (depth != 1 || !inRecord) return nullptr;
        if (expectKey) {
            expectKey = false;
            // Forgets the previous member. A key that is null or a container therefore names
            // nothing, and its value is dropped; a scalar key is looked up by OnScalar after this
            // returns.
            field = nullptr;
            return nullptr;
        }
        expectKey = true;
        const Slot* f = field;
        field = nullptr;
        return f;
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    // Takes its turn as key or value without storing anything, so a null value leaves the member
    // as it was.
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { node("null", true); }
    // No anchored nodes are kept, so there is nothing an alias could be resolved to.
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { abort("yaml: aliases are not accepted"); }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        // Must be read before node(), which flips expectKey.
        bool keyPosition = depth == 1 && inRecord && expectKey;
        const Slot* f = node("!!str", false);
        if (keyPosition) {
            field = byKey(value);
            return;
        }
        if (!f) return;
        // The parser gives an unquoted scalar the tag "?". A quoted "yes" has another tag and is
        // not taken for a boolean unless it is explicitly tagged as one.
        const bool plain = tag == "?";
        switch (f->kind) {
            case Kind::Text:
                setText(*f, validUTF8(value));
                break;
            case Kind::NumberText:
                setText(*f, value);
                break;
            case Kind::Boolean: {
                bool b = false;
                if ((plain || tag == "tag:yaml.org,2002:bool") && isYamlBoolWord(value, b)) {
                    setBool(*f, b);
                } else {
                    abort("yaml: cannot unmarshal " + quote(value) + " into field " + std::string(rec.name) + "." +
                          lowerASCII(f->name) + " of type bool");
                }
                break;
            }
            case Kind::Instant:
                if (auto t = clock::parseRFC3339(value)) {
                    if (auto err = setTime(*f, *t, rec, lowerASCII(f->name))) abort(*err);
                } else {
                    abort(instantError(value));
                }
                break;
        }
    }
    void open(const char* what, bool isMap) {
        // Read before node(), which marks the root as seen.
        bool root = depth == 0 && !seenRoot;
        // A returned member means that a container stands where its scalar belongs, whatever the
        // member's kind.
        if (const Slot* f = node(what, false))
            abort(typeError("yaml", what, rec, lowerASCII(f->name), f->kind));
        if (root && isMap) inRecord = true;
        if (++depth > maxDepth) abort("yaml: nesting too deep");
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open("!!seq", false);
    }
    // An end event takes no turn; the matching start already did.
    void OnSequenceEnd() override { --depth; }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open("!!map", true);
    }
    void OnMapEnd() override { --depth; }
};

// ---------------------------------------------------------------- MessagePack

const char* msgpackType(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "nil";
        case msgpack::type::BOOLEAN: return "bool";
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER:
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return "number";
        case msgpack::type::STR: return "string";
        case msgpack::type::BIN: return "binary";
        case msgpack::type::ARRAY: return "array";
        case msgpack::type::MAP: return "map";
        case msgpack::type::EXT: return "extension";
    }
    return "?";
}

template <class T>
std::string numberText(T v) {
    // Shortest text that reads back to the same value; 64 characters hold any integer or double in
    // that form, so the result code is not looked at.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The timestamp extension (type -1) in its 32, 64 and 96 bit layouts.
std::optional<clock::Time> msgpackTimestamp(const msgpack::object_ext& e) {
    // Extensions of other types are no instants; the caller turns the empty result into an error
    // naming the field.
    if (e.type() != -1) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(e.data());
    // Joins n bytes with the most significant first: 01 02 gives 1 * 256 + 2 = 258.
    auto be = [&](std::size_t from, std::size_t n) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[from + i];
        return v;
    };
    int64_t sec = 0;
    uint64_t nsec = 0;
    switch (e.size) {
        // Whole seconds, unsigned, so this layout cannot reach before 1970.
        case 4: sec = static_cast<int64_t>(be(0, 4)); break;
        case 8: {
            uint64_t v = be(0, 8);
            // One 64-bit word holds both parts: the upper 30 bits are nanoseconds, the lower 34
            // are seconds.
            nsec = v >> 34;
            sec = static_cast<int64_t>(v & 0x3ffffffffULL);
            break;
        }
        case 12:
            // Nanoseconds come first, then seconds as a signed 64-bit number; this is the layout
            // that can express instants before 1970.
            nsec = be(0, 4);
            sec = static_cast<int64_t>(be(4, 8));
            break;
        default: return std::nullopt;
    }
    // The range of storable instants is setTime's to check; this only keeps
    // the value representable.
    if (nsec > 999'999'999 || sec < clock::kZeroUnix - 86400 || sec > clock::kMaxStorable.unix + 86400)
        return std::nullopt;
    // The extension carries no offset, so the instant is held in UTC.
    return clock::Time{sec, static_cast<int32_t>(nsec), clock::Zone::utc()};
}

std::optional<std::string> msgpackSet(const Slot& s, const msgpack::object& v, const Record& rec) {
    using namespace msgpack::type;
    // Nil leaves the member as it was, as null does in JSON.
    if (v.type == NIL) return std::nullopt;
    auto wrong = [&] { return typeError("msgpack", msgpackType(v), rec, s.json, s.kind); };
    switch (s.kind) {
        case Kind::Text:
            if (v.type == STR) return setText(s, validUTF8({v.via.str.ptr, v.via.str.size})), std::nullopt;
            // Binary is taken as text as well, with the same repair of invalid UTF-8.
            if (v.type == BIN) return setText(s, validUTF8({v.via.bin.ptr, v.via.bin.size})), std::nullopt;
            return wrong();
        case Kind::NumberText:
            switch (v.type) {
                case POSITIVE_INTEGER: setText(s, std::to_string(v.via.u64)); return std::nullopt;
                case NEGATIVE_INTEGER: setText(s, std::to_string(v.via.i64)); return std::nullopt;
                case FLOAT32:
                case FLOAT64:
                    // NaN and the infinities have no form as a number literal, so they are refused
                    // before being turned into text.
                    if (!std::isfinite(v.via.f64)) return std::string("msgpack: non-finite number for field ") +
                                                          std::string(rec.name) + "." + std::string(s.json);
                    // The library holds a 32-bit float widened to double. Narrowing it first gives
                    // "0.1" for a float 0.1, where the widened value would print as
                    // 0.10000000149011612.
                    setText(s, v.type == FLOAT32 ? numberText(static_cast<float>(v.via.f64)) : numberText(v.via.f64));
                    return std::nullopt;
                case STR: {
                    std::string_view t(v.via.str.ptr, v.via.str.size);
                    // The same grammar as for numbers quoted in JSON, so both formats take the
                    // same texts.
                    if (!isNumberLiteral(t))
                        return "msgpack: invalid number literal " + quote(t) + " for field " + std::string(rec.name) +
                               "." + std::string(s.json);
                    setText(s, std::string(t));
                    return std::nullopt;
                }
                default: return wrong();
            }
        case Kind::Boolean:
            // Strict on purpose of type: a string such as "true" or the number 1 is an error here,
            // although forms accept both.
            if (v.type != BOOLEAN) return wrong();
            setBool(s, v.via.boolean);
            return std::nullopt;
        case Kind::Instant:
            if (v.type == STR) {
                std::string_view t(v.via.str.ptr, v.via.str.size);
                auto tm = clock::parseRFC3339(t);
                if (!tm) return instantError(t);
                return setTime(s, *tm, rec, s.json);
            }
            // The second way to send an instant. Both ways end in setTime, so the storable range
            // is the same for either.
            if (v.type == EXT) {
                auto tm = msgpackTimestamp(v.via.ext);
                if (!tm) return std::string("msgpack: invalid timestamp for field ") + std::string(rec.name) + "." +
                                std::string(s.json);
                return setTime(s, *tm, rec, s.json);
            }
            return wrong();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- multipart

struct Disposition {
    std::string type;
    std::string name;
    std::string filename;
    // Tells an absent parameter from one sent with an empty value.
    bool hasName = false;
    bool hasFilename = false;
};

// "form-data; name=\"x\"; filename=\"a.txt\"" (parameter names without case).
Disposition parseDisposition(std::string_view v) {
    Disposition d;
    auto semi = v.find(';');
    // Without a semicolon the count is npos, so the whole text is the type and the loop below does
    // not run.
    d.type = lowerASCII(trimSpace(v.substr(0, semi)));
    while (semi != std::string_view::npos) {
        // semi is an offset into v as it stands now, so each branch below must search again after
        // this cut.
        v.remove_prefix(semi + 1);
        std::size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key = lowerASCII(trimSpace(v.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
        std::string value;
        // A quoted value is read character by character, so a semicolon inside it does not end it:
        // "a;b.txt" stays whole.
        if (j < v.size() && v[j] == '"') {
            ++j;
            while (j < v.size() && v[j] != '"') {
                // A backslash keeps the next character as it is, so an escaped quote does not
                // close the value.
                if (v[j] == '\\' && j + 1 < v.size()) ++j;
                value += v[j++];
            }
            if (j < v.size()) ++j;  // closing quote
            semi = v.find(';', j);
        } else {
            semi = v.find(';', j);
            // With no further semicolon, npos as the count takes everything that is left.
            value = std::string(trimSpace(v.substr(j, semi == std::string_view::npos ? semi : semi - j)));
        }
        if (key == "name") {
            d.name = std::move(value);
            d.hasName = true;
        } else if (key == "filename") {
            d.filename = std::move(value);
            d.hasFilename = true;
        }
    }
    return d;
}

// After a delimiter "--boundary": true when it ends a delimiter line, i.e. is
// followed by "--" (the close delimiter) or blanks and a line end. `next` is
// set to where the following part's headers start (or the epilogue).
bool delimiterEnds(std::string_view body, std::size_t after, bool& close, std::size_t& next) {
    // The close delimiter needs no line end after it, as whatever follows is epilogue.
    if (body.substr(after, 2) == "--") {
        close = true;
        next = after + 2;
        return true;
    }
    std::size_t i = after;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i, 2) == "\r\n") {
        next = i + 2;
    } else if (body.substr(i, 1) == "\n") {
        next = i + 1;
    } else {
        // Rejects a longer word that merely starts like the delimiter: with boundary "abc", the
        // line "--abcd" leaves a "d" here. close and next are then left untouched.
        return false;
    }
    close = false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- public pieces

std::optional<std::string> parseQuery(std::string_view s, Values& out) {
    // The first bad escape is the one reported.
    std::optional<std::string> first;
    std::string key, value;
    auto unescape = [&](std::string_view in, std::string& dst) {
        size_t bad = 0;
        if (http::percentDecode(in, true, dst, &bad)) return true;
        // Shows up to three characters from the bad percent sign on, such as "%zz".
        if (!first) first = "invalid URL escape " + quote(in.substr(bad, 3));
        return false;
    };
    http::forEachPair(s, [&](std::string_view k, std::string_view v) {
        // A pair is added only when both halves decode. Repeated keys collect their values in the
        // order they come.
        if (unescape(k, key) && unescape(v, value)) out[key].push_back(value);
        return true;
    });
    return first;
}

// Ties the file on disk to the object: when the object goes, the file is closed and deleted.
TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), file_(o.file_) {
    // A moved-from string may still hold text, so the path is cleared by hand; otherwise the
    // source's destructor could delete the file that now belongs here.
    o.path_.clear();
    o.file_ = nullptr;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    // Without this test, assigning an object to itself would delete its own file.
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        file_ = o.file_;
        o.path_.clear();
        o.file_ = nullptr;
    }
    return *this;
}

// Can be called repeatedly: a null file and an empty path are passed over. The stream is closed
// before the name is removed.
void TempFile::release() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool TempFile::create() {
    // Calling create again first drops the file held so far.
    release();
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = (dir && *dir) ? dir : "/tmp";
    tmpl += "/upload-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer, and it creates the file together with the name.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // Set before fdopen, so that release() can remove the file if that call fails.
    path_ = tmpl;
    file_ = ::fdopen(fd, "wb");
    // Without a stream nothing owns the descriptor, and release() closes streams alone, so it is
    // closed by hand.
    if (!file_) {
        ::close(fd);
        release();
        return false;
    }
    return true;
}

bool TempFile::write(std::string_view data) {
    if (!file_) return false;
    if (data.empty()) return true;
    // Flushing here makes a full disk show up as a failed write; release() does not look at what
    // fclose answers.
    return std::fwrite(data.data(), 1, data.size(), file_) == data.size() && std::fflush(file_) == 0;
}

// Finds the boundary parameter of a Content-Type value. An empty result stands for a missing,
// malformed, empty or overlong boundary alike.
std::string multipartBoundary(std::string_view ct) {
    auto semi = ct.find(';');
    while (semi != std::string_view::npos) {
        ct.remove_prefix(semi + 1);
        auto eq = ct.find('=');
        if (eq == std::string_view::npos) return {};
        std::string key = lowerASCII(trimSpace(ct.substr(0, eq)));
        std::string_view rest = ct.substr(eq + 1);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        std::string value;
        // Inside quotes a semicolon or blank belongs to the value, so the end is the closing
        // quote.
        if (i < rest.size() && rest[i] == '"') {
            std::size_t j = i + 1;
            while (j < rest.size() && rest[j] != '"') {
                if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
                value += rest[j++];
            }
            if (j >= rest.size()) return {};  // unterminated quote
            semi = rest.find(';', j);
        } else {
            semi = rest.find(';', i);
            value = std::string(trimSpace(rest.substr(i, semi == std::string_view::npos ? semi : semi - i)));
        }
        ct = rest;  // `semi` is relative to rest
        if (key == "boundary") {
            // MIME allows at most 70 characters. An empty boundary would make a bare "--" the
            // delimiter.
            if (value.empty() || value.size() > 70) return {};
            return value;
        }
    }
    return {};
}

std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, MultipartForm& out,
                                          const Limits& lim) {
    const std::string delim = "--" + std::string(boundary);
    std::size_t pos = 0;
    bool close = false;
    std::size_t next = 0;

    // The first delimiter line; whatever precedes it is preamble.
    for (std::size_t at = 0;;) {
        std::size_t f = body.find(delim, at);
        // Without an opening delimiter line there are no parts to read, and the body is refused.
        if (f == std::string_view::npos) return "multipart: NextPart: EOF";
        // A delimiter counts only at the start of the body or of a line; the test f == 0 also
        // protects the read of body[f - 1].
        if ((f == 0 || body[f - 1] == '\n') && delimiterEnds(body, f + delim.size(), close, next)) {
            pos = next;
            break;
        }
        at = f + 1;
    }

    // Content bytes kept in memory so far, over all parts, plain values and files together.
    std::size_t held = 0;
    std::size_t parts = 0;
    // close is set by the last delimiter found. A body that opens with the close delimiter gives
    // an empty form and no error.
    while (!close) {
        // Counts parts as they start, so those skipped further down use up the allowance too.
        if (++parts > lim.multipartParts) return "multipart: too many parts";

        // Header block up to the empty line.
        std::vector<std::pair<std::string, std::string>> headers;
        const std::size_t headerStart = pos;
        for (;;) {
            std::size_t eol = body.find('\n', pos);
            // Measured from the start of the block, so many short lines reach the limit just as
            // one long line does.
            if (eol == std::string_view::npos || eol - headerStart > lim.partHeader) {
                // No line end and little text left means the body was cut off; otherwise the
                // header really is too big.
                if (eol == std::string_view::npos && body.size() - headerStart <= lim.partHeader)
                    return "multipart: unexpected end of body in part header";
                return "multipart: part header too large";
            }
            std::string_view line = body.substr(pos, eol - pos);
            // Lines may end in CRLF or in a bare LF.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = eol + 1;
            if (line.empty()) break;
            // A line starting with a blank continues the header above and is joined to it by one
            // space. As the very first line it has nothing to continue and is refused below.
            if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
                headers.back().second += ' ';
                headers.back().second += trimSpace(line);
                continue;
            }
            auto colon = line.find(':');
            // Refuses an empty name and blanks before the colon, so "Name : x" is malformed.
            if (colon == std::string_view::npos || colon == 0 ||
                line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
                return "multipart: malformed MIME header line: " + quote(line);
            headers.emplace_back(lowerASCII(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
        }

        // Content up to the line end before the next delimiter line.
        std::size_t contentEnd = 0;
        for (std::size_t at = pos;;) {
            std::size_t f = body.find(delim, at);
            if (f == std::string_view::npos) return "multipart: unexpected end of body";
            // A delimiter line starts the content (empty part) or follows a line end.
            if ((f == pos || body[f - 1] == '\n') && delimiterEnds(body, f + delim.size(), close, next)) {
                contentEnd = f;
                if (f > pos) {
                    // The line end before a delimiter belongs to the delimiter: for "abc\r\n--b"
                    // read from 0, f is 5, the LF moves the end to 4 and the CR to 3, leaving
                    // "abc".
                    contentEnd = f - 1;
                    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
                }
                break;
            }
            // The delimiter's text occurred inside the content, so the search goes on one
            // character later.
            at = f + 1;
        }
        std::string_view content = body.substr(pos, contentEnd - pos);
        // Must happen before the continue statements below, or a skipped part would be read again.
        pos = next;

        Disposition d;
        for (const auto& [k, v] : headers)
            if (k == "content-disposition") d = parseDisposition(v);
        // Parts that are no named form field are passed over without an error; a missing
        // disposition header leaves the type empty and ends up here too.
        if (d.type != "form-data" || !d.hasName || d.name.empty()) continue;

        // An empty file name makes the part a plain value. Values have to fit in memory, so going
        // over the limit is an error, while files can move to disk.
        if (!d.hasFilename || d.filename.empty()) {
            held += content.size();
            if (held > lim.multipartMemory) return "multipart: message too large";
            out.values[d.name].emplace_back(content);
            continue;
        }
        FilePart fp;
        fp.field = d.name;
        fp.filename = d.filename;
        fp.size = content.size();
        // With a limit of 100 and 60 bytes held, a 50-byte file goes to disk and held stays at 60,
        // so a later 40-byte file still fits in memory.
        if (held + content.size() <= lim.multipartMemory) {
            held += content.size();
            fp.data = std::string(content);
        } else if (!fp.spill.create() || !fp.spill.write(content)) {
            return "multipart: cannot store file part";
        }
        // Moving hands over the temporary file, which now lives as long as the form does.
        out.files.push_back(std::move(fp));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- decoders

namespace detail {

std::optional<std::string> decodeJSON(std::string_view body, const Record& rec, const Limits& lim) {
    JsonHandler h(rec, lim.depth);
    rapidjson::Reader reader;
    // Must outlive the parse: text and the stream below are views into it.
    const std::optional<std::string> fixed = replaceLoneSurrogates(body);
    const std::string_view text = fixed ? std::string_view(*fixed) : body;
    rapidjson::MemoryStream ms(text.data(), text.size());
    // The iterative parser keeps its nesting on a heap stack, so deep input cannot exhaust the
    // call stack. Parsing stops after the first complete value, so text following it is not looked
    // at.
    constexpr unsigned flags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(ms, h);
    if (r.IsError()) {
        // Termination means that a callback returned false, which open() does on excess depth
        // after setting fatal.
        if (r.Code() == rapidjson::kParseErrorTermination && h.fatal) return h.fatal;
        // Given the original body; the offset fits it because the surrogate repair keeps the
        // length.
        return jsonSyntaxError(r.Code(), r.Offset(), body);
    }
    return h.semantic;
}

std::optional<std::string> decodeForm(const Input& in, const Record& rec, const Limits& lim) {
    Values values;
    // The body is read for POST and PUT with the form media type; otherwise the query string is
    // the sole source.
    if ((in.method == "POST" || in.method == "PUT") &&
        mediaTypeLower(in.contentType) == "application/x-www-form-urlencoded") {
        if (in.body.size() > lim.formBody) return "http: POST too large";
        if (auto err = parseQuery(in.body, values)) return err;
    }
    // Read after the body, so for a key present in both the body's value comes first in its list
    // and is the one applied.
    if (auto err = parseQuery(in.rawQuery, values)) return err;
    return applyValues(values, rec);
}

std::optional<std::string> decodeMultipart(const Input& in, const Record& rec, const Limits& lim) {
    std::string boundary = multipartBoundary(in.contentType);
    if (boundary.empty()) return "no multipart boundary param in Content-Type";
    MultipartForm form;  // its temporary files go when this returns
    // A parse error returns before any value is applied, so the record is still untouched.
    if (auto err = parseMultipart(in.body, boundary, form, lim)) return err;
    // Only the plain values fill the record; file parts are parsed and then discarded with the
    // form.
    return applyValues(form.values, rec);
}

std::optional<std::string> decodeXML(std::string_view body, const Record& rec, const Limits& lim) {
    if (trimSpace(body).empty()) return "EOF";
    // No DOCTYPE at all: that rules out entity declarations, external
    // entities and entity expansion bombs before the parser sees them.
    if (body.find("<!DOCTYPE") != std::string_view::npos) return "XML: DOCTYPE is not accepted";
    // Each element has at least one "<", so this count, end tags included, bounds the elements
    // before the parser allocates any node: <a>1</a> counts as 2.
    if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '<')) > lim.xmlNodes)
        return "XML: too many nodes";

    pugi::xml_document doc;
    // Keeps text made of blanks alone, which the parser would otherwise drop, so such a value
    // arrives as it was sent.
    pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(),
                                               pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (r.status == pugi::status_no_document_element) return "EOF";
    if (!r) return "XML syntax error at offset " + std::to_string(r.offset) + ": " + r.description();

    pugi::xml_node root = doc.document_element();
    if (!root) return "EOF";

    // Depth, walked without recursion.
    std::size_t depth = 1;
    // Goes to the first child while there is one, otherwise to the next sibling, climbing when a
    // level is used up. Text nodes count as a level: <a><b>x</b></a> reaches depth 3.
    for (pugi::xml_node n = root; n;) {
        if (n.first_child()) {
            n = n.first_child();
            if (++depth > lim.treeDepth) return "XML: nesting too deep";
            continue;
        }
        // Climbs to the nearest ancestor with a sibling left and never above the root; reaching
        // the root ends the walk.
        while (n && n != root && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (!n || n == root) break;
        n = n.next_sibling();
    }

    // Looks at the root's direct children alone. The root's own name is not checked, and a
    // repeated element overwrites the earlier one.
    for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) continue;
        std::string_view name = localName(e.name());
        const Slot* slot = nullptr;
        for (const Slot& s : rec.slots)
            if (s.name == name) slot = &s;
        if (!slot) continue;
        std::string text;
        // Joins the element's own text and CDATA pieces and leaves out child elements, so a<b/>c
        // gives "ac".
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        // Trimming lets a date or boolean stand on an indented line of its own; plain text keeps
        // its blanks.
        if (auto err = setFromText(*slot, validUTF8(text), true, rec, slot->name)) return err;
    }
    return std::nullopt;
}

std::optional<std::string> decodeYAML(std::string_view body, const Record& rec, const Limits& lim) {
    std::istringstream is{std::string(body)};
    YamlHandler h(rec, lim.treeDepth);
    try {
        YAML::Parser parser(is);
        // Handles the first document alone; later documents in the same body are not decoded.
        if (!parser.HandleNextDocument(h)) return "EOF";
    } catch (const YamlAbort& a) {
        return a.text;
    } catch (const YAML::DeepRecursion&) {
        // DeepRecursion derives from YAML::Exception, so it has to be caught before it.
        return "yaml: nesting too deep";
    } catch (const YAML::Exception& e) {
        // The parser counts lines and columns from zero.
        return "yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
               ": " + e.msg;
    } catch (const std::exception& e) {
        return std::string("yaml: ") + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> decodeMsgpack(std::string_view body, const Record& rec, const Limits& lim) {
    if (body.empty()) return "EOF";
    // Every element needs at least one byte of input, so no declared count
    // may exceed the body's size; that keeps allocations tied to input size.
    const std::size_t n = body.size();
    // The limits are for array, map, string, binary, extension and depth. A map entry needs a key
    // and a value, at least two bytes, hence n / 2: a 10-byte body may declare at most 5 entries.
    msgpack::unpack_limit limit(n, n / 2, n, n, n, lim.depth);
    // Owns the memory of the unpacked objects, so it is declared outside the try block and must
    // outlive top.
    msgpack::object_handle oh;
    try {
        std::size_t off = 0;
        // The offset form accepts bytes after the first object; they are not looked at.
        oh = msgpack::unpack(body.data(), body.size(), off, nullptr, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return "msgpack: unexpected EOF";
    } catch (const msgpack::depth_size_overflow&) {
        // depth_size_overflow derives from size_overflow, so it must be caught first to get its
        // own text.
        return "msgpack: nesting too deep";
    } catch (const msgpack::size_overflow&) {
        return "msgpack: declared size exceeds the body";
    } catch (const std::exception& e) {
        return std::string("msgpack: ") + e.what();
    }
    const msgpack::object& top = oh.get();
    // A top-level nil is accepted as a record without fields.
    if (top.type == msgpack::type::NIL) return std::nullopt;
    if (top.type != msgpack::type::MAP) return topError("msgpack", msgpackType(top), rec);
    // Goes through the entries as sent, so a repeated key overwrites the earlier value.
    for (uint32_t i = 0; i < top.via.map.size; ++i) {
        const msgpack::object_kv& kv = top.via.map.ptr[i];
        std::string_view key;
        if (kv.key.type == msgpack::type::STR) {
            key = {kv.key.via.str.ptr, kv.key.via.str.size};
        } else if (kv.key.type == msgpack::type::BIN) {
            key = {kv.key.via.bin.ptr, kv.key.via.bin.size};
        } else {
            continue;
        }
        for (const Slot& s : rec.slots) {
            // Keys must match the JSON key exactly; the fallback that ignores case belongs to
            // JSON.
            if (s.json != key) continue;
            if (auto err = msgpackSet(s, kv.val, rec)) return err;
            break;
        }
    }
    return std::nullopt;
}

std::optional<std::string> decode(const Input& in, const Record& rec, const Limits& lim) {
    if (in.method == "GET") {
        // Drops the body and content type, so a GET is decoded from its query string whatever else
        // it carries.
        Input q{in.method, {}, {}, in.rawQuery};
        return decodeForm(q, rec, lim);
    }
    std::string_view media = in.contentType;
    // Cuts parameters off at the first blank or semicolon. The names below are compared with case.
    auto cut = media.find_first_of(" ;");
    if (cut != std::string_view::npos) media = media.substr(0, cut);

    if (media == "application/json") return decodeJSON(in.body, rec, lim);
    if (media == "multipart/form-data") return decodeMultipart(in, rec, lim);
    if (media == "application/xml" || media == "text/xml") return decodeXML(in.body, rec, lim);
    if (media == "application/x-yaml") return decodeYAML(in.body, rec, lim);
    if (media == "application/msgpack" || media == "application/x-msgpack") return decodeMsgpack(in.body, rec, lim);
    // Refused by name; otherwise it would fall through to the form decoder, which would ignore the
    // body without an error.
    if (media == "application/x-protobuf") return std::string("protobuf: request bodies in protocol buffers are not accepted");
    // Takes every other media type, an absent one included. The form decoder checks the type again
    // before it reads the body.
    return decodeForm(in, rec, lim);
}

}  // namespace detail
}  // namespace platform::bind
