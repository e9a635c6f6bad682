#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/text/text.hpp"

#include <charconv>
#include <cmath>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t validRune(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        // min is the smallest code point that needs this length. It exposes overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80, so the final check rejects it.
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Writes exactly four hex digits, so cp must not exceed 0xFFFF. The callers pass only control
// characters, '<', '>', '&', U+2028 and U+2029, and no surrogate pairs are needed.
void appendU(std::string& out, uint32_t cp) {
    out += "\\u";
    out.push_back(kHex[(cp >> 12) & 0xF]);
    out.push_back(kHex[(cp >> 8) & 0xF]);
    out.push_back(kHex[(cp >> 4) & 0xF]);
    out.push_back(kHex[cp & 0xF]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            uint32_t cp;
            const size_t n = validRune(s, i, cp);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else if (cp == 0x2028 || cp == 0x2029) {
                appendU(out, cp);
                i += n;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        if (const std::string_view e = text::ShortEscape(c); !e.empty()) {
            out += e;
            ++i;
            continue;
        }
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<':
            case '>':
            case '&': appendU(out, c); break;
            default:
                if (c < 0x20) appendU(out, c);
                else out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

void appendFloat32(std::string& out, float v) {
    if (!std::isfinite(v)) throw NonFinite("json: unsupported value: " + std::to_string(v));
    // Shortest round-trip digits come from the scientific form; the plain
    // form is laid out from them, because a fixed-format conversion may
    // print every digit of a large value exactly (1e20 as 100000002004087734272).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    // stoi accepts the leading plus sign that to_chars writes, so "+03" gives 3.
    const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    const bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.remove_prefix(1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);

    const float a = std::fabs(v);
    // Zero must stay out of this branch, since it is below 1e-6 too; it is written further down as
    // 0, or -0 when the sign bit is set.
    if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
        if (neg) out.push_back('-');
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int ae = exp10 < 0 ? -exp10 : exp10;
        // Two exponent digits for positive exponents, no leading zero for negative ones.
        if (exp10 >= 0 && ae < 10) out.push_back('0');
        out += std::to_string(ae);
        return;
    }
    if (neg) out.push_back('-');
    if (a == 0) {
        out.push_back('0');
        return;
    }
    // 1234.5 has digits 12345 and exponent 3, so point is 4 and the result is 1234.5. For 0.05,
    // digits 5 and exponent -2 give point -1, hence "0.", one zero and 5. For 1e20, point is 21
    // and twenty zeros follow the 1.
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    }
}

void Writer::key(std::string_view k) {
    // Kept for the notes of float32 and replaced only by the next key, so the elements of an array
    // are reported under the array's key.
    key_ = k;
    sep();
    appendQuoted(out_, k);
    out_.push_back(':');
    comma_ = false;
}

void Writer::integer(int64_t v) {
    sep();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    comma_ = true;
}

void Writer::float32(float v) {
    // This branch leaves the separator to null(); calling sep() before it would put the comma in
    // front of the wrong step. A note reads like "json: NaN written as null in field score of item
    // 42".
    if (!std::isfinite(v)) {
        std::string note = "json: ";
        note += std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf");
        note += " written as null in field ";
        note += key_.empty() ? std::string_view("(unnamed)") : key_;
        if (!record_.kind.empty()) {
            note += " of ";
            note += record_.kind;
            if (!record_.id.empty()) {
                note += ' ';
                note += record_.id;
            }
        }
        nonFinite_.push_back(std::move(note));
        null();
        return;
    }
    sep();
    appendFloat32(out_, v);
    comma_ = true;
}

void Writer::time(const clock::Time& t) {
    sep();
    out_.push_back('"');
    clock::appendRFC3339(out_, t);
    out_.push_back('"');
    comma_ = true;
}

}  // namespace platform::json
