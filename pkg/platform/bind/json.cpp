// The JSON decoder: a streaming reader over the body, keys matched exactly.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/text/text.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace platform::bind {

using namespace detail;

namespace {

// Turns the reader's parse events into calls to the slot setters, so no document tree is built.
// Key resolves a top-level member name to a slot and parks it in `field`; the next value event
// takes it through target or open, and `depth` keeps everything nested deeper from touching the
// record. Conversion errors go to `semantic` and parsing goes on, while too much nesting sets
// `fatal` and stops the reader. decodeJSON prepares the text, runs the parse and picks the error
// to return: depth, then syntax, then conversion. Slots filled before an error keep their new
// values.
struct JsonHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonHandler> {
    const Record& rec;
    std::size_t maxDepth;
    std::size_t depth = 0;                // containers currently open
    bool inRecord = false;                // the top-level value is an object
    const Slot* field = nullptr;          // member whose value comes next (depth 1 only)
    std::optional<std::string> semantic;  // first conversion error; syntax errors take precedence
    std::optional<std::string> fatal;     // depth exceeded

    JsonHandler(const Record& r, std::size_t d) : rec(r), maxDepth(d) {}

    void fail(std::string e) {
        if (!semantic) semantic = std::move(e);
    }
    void wrongType(const Slot* f, const char* got) { fail(typeError("json", got, rec, f->json, f->kind)); }

    // Returns the member the current scalar belongs to, or null; handles the
    // top level, where only an object (or null) is acceptable.
    const Slot* target(const char* jsonType, bool isNull) {
        if (depth == 0) {
            if (!isNull) fail(topError("json", jsonType, rec));
            return nullptr;
        }
        if (depth == 1 && inRecord) {
            const Slot* f = field;
            // Cleared as it is handed out, so one key serves exactly one value. It is null here
            // when the key matched no slot, and the caller then drops the value.
            field = nullptr;
            return f;
        }
        // Scalars inside nested containers, or inside a top-level array, belong to no slot and are
        // skipped without an error.
        return nullptr;
    }

    bool Null() {
        // Called only to consume `field`: a null for any kind of slot leaves that slot as it was,
        // and a null document leaves the whole record unchanged.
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
    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        if (const Slot* f = target("number", false)) {
            if (f->kind == Kind::NumberText) {
                // kParseNumbersAsStringsFlag makes the reader deliver the literal's own
                // characters, so 1.50 stays "1.50" and long integers lose no digits.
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
            // The parse flags don't ask for encoding validation, so the bytes arrive here as the
            // client sent them and go through ValidUTF8 before they are stored.
            case Kind::Secret: setText(*f, text::ValidUTF8(v)); break;
            case Kind::NumberText:
                // A quoted number is accepted if its text is itself a JSON number: "12.5" passes,
                // while "", "+1" and "01" are refused.
                if (!isNumberLiteral(v)) {
                    fail("json: invalid number literal, trying to unmarshal " + quote(quote(v)) + " into Number");
                } else {
                    setText(*f, std::string(v));
                }
                break;
            case Kind::Boolean: wrongType(f, "string"); break;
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
    bool open(const char* what, bool object) {
        if (depth == 0) {
            if (object) {
                inRecord = true;
            } else {
                fail(topError("json", what, rec));
            }
        } else if (depth == 1 && inRecord && field) {
            // A container can't fill any slot kind, so it is reported here, once. An unknown key
            // has a null `field` and its container passes silently.
            wrongType(field, what);
            field = nullptr;
        }
        // The count includes the container being opened. With a limit of 2, {"a":[1]} passes and
        // {"a":[[1]]} stops at the second square bracket. Returning false makes the reader end
        // with kParseErrorTermination.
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
        // Keys of nested objects are ignored, so {"x":{"id":1}} never reaches a slot called id. A
        // key that matches nothing sets `field` to null, and a repeated key stores its value
        // again.
        if (depth == 1 && inRecord) field = matchKey(std::string_view(str, len));
        return true;
    }

    // Exact key first, then the first member equal under case folding.
    const Slot* matchKey(std::string_view key) const {
        // A full pass for the exact name comes first, so with slots "id" and "ID" the key "ID"
        // gets its own slot whatever their order.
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
            if (key.substr(i, 3) == "\xe2\x84\xaa") {
                out += 'k';
                // The loop's own ++i accounts for the last byte of the sequence, here the third of
                // three and below the second of two.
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

std::optional<uint32_t> hex4(std::string_view s, std::size_t at) {
    // Too few characters left is the same result as a non-hex digit, so callers may pass a
    // position past the end.
    if (at + 4 > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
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
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (!inString) {
            // Escapes count only inside strings, so the scan has to know where each string starts
            // and ends.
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
        if (!cp) {
            ++i;
            continue;
        }
        bool lone = false;
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            auto low = body.substr(i + 6, 2) == "\\u" ? hex4(body, i + 8) : std::nullopt;
            if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                i += 11;  // a proper pair
                continue;
            }
            lone = true;
        } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
            lone = true;
        }
        if (lone) {
            if (!out) out.emplace(body);
            // The scan reads `body` while the edit goes to the copy; four digits replace four
            // digits, so `i` fits both.
            out->replace(i + 2, 4, "fffd");
        }
        i += 5;
    }
    return out;
}

std::string jsonSyntaxError(rapidjson::ParseErrorCode code, std::size_t off, std::string_view body) {
    using namespace rapidjson;
    // An offset at the end means the input ran out: "EOF" if there was no value at all, as with an
    // empty or blank body, otherwise "unexpected EOF".
    if (off >= body.size()) return code == kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF";
    auto c = static_cast<unsigned char>(body[off]);
    auto at = [&](const char* context) { return "invalid character " + quoteChar(c) + " " + context; };
    switch (code) {
        // The reader takes a NUL byte for the end of input, so this code can also come with an
        // offset inside the body.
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
            // With the offset on the backslash, the character to name is the one after it: for \q
            // the text names q.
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
        default: return std::string("json: ") + GetParseError_En(code);
    }
}

}  // namespace

namespace detail {

std::optional<std::string> decodeJSON(std::string_view body, const Record& rec, const Limits& lim) {
    JsonHandler h(rec, lim.depth);
    rapidjson::Reader reader;
    // Must outlive the parse, since `text` and the stream only point into it.
    const std::optional<std::string> fixed = replaceLoneSurrogates(body);
    const std::string_view text = fixed ? std::string_view(*fixed) : body;
    rapidjson::MemoryStream ms(text.data(), text.size());
    // The iterative parser keeps its state off the call stack, so nesting can't exhaust that.
    // Stopping when done means that bytes after the top-level value are not examined.
    constexpr unsigned flags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(ms, h);
    if (r.IsError()) {
        if (r.Code() == rapidjson::kParseErrorTermination && h.fatal) return h.fatal;
        // Passes the client's own body, not the rewritten copy, so the character named is one that
        // was sent.
        return jsonSyntaxError(r.Code(), r.Offset(), body);
    }
    return h.semantic;
}

}  // namespace detail
}  // namespace platform::bind
