/*
 * Splits, renames and repairs text byte by byte, without locale or shared state. ToSnakeCase
 * chains two scanners and then lowers the letters. StoredForm builds on ValidUTF8, which builds on
 * AppendValidUTF8, where each byte sequence is accepted or replaced.
 */
#include "pkg/platform/text/text.hpp"

namespace platform::text {
namespace {

// Length of the rune at s[i] as a regex engine over UTF-8 sees it: a valid
// multi-byte sequence is one character, any other byte is one on its own.
size_t runeLen(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string replaceFirstCap(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        const size_t l = runeLen(s, i);
        size_t j = i + l;
        // As with '.' in the rule, any character but a newline may come before the capital.
        if (s[i] != '\n' && j + 1 < s.size() && upper(s[j]) && lower(s[j + 1])) {
            size_t end = j + 2;
            while (end < s.size() && lower(s[end])) ++end;
            out.append(s.substr(i, l));
            out.push_back('_');
            out.append(s.substr(j, end - j));
            // The match is consumed whole, so its last letter cannot serve as the character before
            // the next capital: "aBcDe" becomes "a_BcDe" here, and replaceAllCap adds the second
            // underscore.
            i = end;
        } else {
            out.append(s.substr(i, l));
            i = j;
        }
    }
    return out;
}

std::string replaceAllCap(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        // Catches a capital the first pass left because no small letter follows it: "userID"
        // becomes "user_ID".
        if ((lower(s[i]) || digit(s[i])) && i + 1 < s.size() && upper(s[i + 1])) {
            out.push_back(s[i]);
            out.push_back('_');
            out.push_back(s[i + 1]);
            i += 2;
        } else {
            const size_t l = runeLen(s, i);
            out.append(s.substr(i, l));
            i += l;
        }
    }
    return out;
}

}  // namespace

// The pieces are views into s, whose text must outlive them. An empty divider would match at start
// again and again, and the loop would not end.
std::vector<std::string_view> Split(std::string_view s, std::string_view divider) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t at = s.find(divider, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + divider.size();
    }
}

std::string ToSnakeCase(std::string_view text) {
    std::string s = replaceAllCap(replaceFirstCap(text));
    for (char& c : s)
        if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string_view ShortEscape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

void AppendValidUTF8(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
        // 0xc0 and 0xc1 could only begin overlong forms. Bytes that no branch takes keep len 0 and
        // are replaced.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;  // no overlong forms
            if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
        }
        // The length is tested before p[i + 1] is read, so a sequence cut off at the end causes no
        // read past s.
        bool ok = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            // Moves on one byte only, so the rest is judged anew: 0xe2 0x82 followed by 'A' gives
            // two replacements and then A.
            ++i;
        }
    }
}

std::string ValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    AppendValidUTF8(out, s);
    return out;
}

std::string StoredForm(std::string_view s) {
    std::string out = ValidUTF8(s);
    // NUL is valid UTF-8 and passes ValidUTF8. The order matters: taken out first from 0xc3 0x00
    // 0xa9, it would let the two outer bytes join into one character.
    std::erase(out, '\0');
    return out;
}

}  // namespace platform::text
