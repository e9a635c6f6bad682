/*
 * Ties a small struct to the binder's schema and holds the checks to run on it once decoding has
 * reported no error. A target views its raw input through asView, decodes into a fresh record,
 * then calls checkInstant, or checkTyped where texts and numbers must also be well formed. A
 * failed check aborts, which the fuzzer records as a crash.
 */
#pragma once
// The record every fuzz target decodes into: one field of each kind, a JSON
// key pair that differs only in case, and form keys unlike the JSON keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/platform/bind/bind.hpp"

struct FuzzRecord {
    std::string Name;
    std::string NameUpper;
    std::string Amount;
    bool Flag = false;
    platform::clock::Time When;
};

template <>
struct platform::bind::Schema<FuzzRecord> {
    static constexpr std::string_view name = "FuzzRecord";
    // In each entry the JSON key comes before the form key: the first two fields are name and Name
    // in JSON, but name and NameUpper in a form.
    static constexpr std::array fields{
        Field<FuzzRecord>{"Name", Kind::Text, "name", "name", &FuzzRecord::Name},
        Field<FuzzRecord>{"NameUpper", Kind::Text, "Name", "NameUpper", &FuzzRecord::NameUpper},
        Field<FuzzRecord>{"Amount", Kind::NumberText, "amount", "Amount", &FuzzRecord::Amount},
        Field<FuzzRecord>{"Flag", Kind::Boolean, "flag", "flag", &FuzzRecord::Flag},
        Field<FuzzRecord>{"When", Kind::Instant, "when", "When", &FuzzRecord::When},
    };
};

inline std::string_view asView(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// What decoders promise on success; a broken promise aborts the run.
inline void checkInstant(const FuzzRecord& r) {
    if (r.When.nsec < 0 || r.When.nsec > 999'999'999) std::abort();
}

// JSON and MessagePack: number texts are JSON number literals and texts are
// valid UTF-8. Written independently of the decoder's own checks.
inline bool numberLiteral(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    size_t lead = i;
    size_t n = digits();
    // A lone zero is allowed but not a leading one: 0 and -0.5 pass, 007 and a bare minus sign do
    // not.
    if (n == 0 || (n > 1 && s[lead] == '0')) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

inline bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f, len = 2;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f, len = 3;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07, len = 4;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0, under 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800, a
        // surrogate.
        static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

inline void checkTyped(const FuzzRecord& r) {
    checkInstant(r);
    // An amount absent from the input stays empty, which numberLiteral would refuse, so it is
    // skipped.
    if (!r.Amount.empty() && !numberLiteral(r.Amount)) std::abort();
    if (!validUTF8(r.Name) || !validUTF8(r.NameUpper)) std::abort();
    // NUL is valid UTF-8 and passes the check above, so it needs a test of its own.
    if (r.Name.find('\0') != std::string::npos || r.NameUpper.find('\0') != std::string::npos) std::abort();
}
