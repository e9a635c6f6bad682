#pragma once
// URL-encoded text: percent-decoding and the key=value pairs of a query
// string or a form body. Header-only, so the body decoders share it
// without linking the server.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// Decodes %XX escapes (and '+' as a blank when asked). On a bad escape
// returns false and, when asked, where it starts.
inline bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out, size_t* badAt = nullptr) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            const int hi = i + 1 < in.size() ? hex(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hex(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                if (badAt) *badAt = i;
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Calls f(rawKey, rawValue) for every non-empty pair of "k=v&k2=v2;k3", in
// order, undecoded; a pair without '=' has an empty value. Stops early when
// f returns false.
template <class F>
void forEachPair(std::string_view s, F&& f) {
    while (!s.empty()) {
        const size_t sep = s.find_first_of("&;");
        const std::string_view pair = s.substr(0, sep);
        s = sep == std::string_view::npos ? std::string_view{} : s.substr(sep + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        if (!f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1))) return;
    }
}

}  // namespace platform::http
