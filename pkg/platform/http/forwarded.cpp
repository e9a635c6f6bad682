/*
 * Finds a request's client address by walking X-Forwarded-For from its end for as long as the
 * address at hand is a listed proxy. Both the list and the addresses checked against it go through
 * parseAddress into 16 bytes, IPv4 in mapped form, so one bitwise prefix comparison serves both
 * families. Nothing is shared between calls, and a parsed list is only read.
 */
#include "pkg/platform/http/forwarded.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace platform::http {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An address as IPv6 bytes (IPv4 mapped); `v4` tells which it was.
bool parseAddress(std::string_view text, std::array<uint8_t, 16>& out, bool& v4) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length or more would not fit
    // buf.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr a4{};
    if (::inet_pton(AF_INET, buf, &a4) == 1) {
        out = {};
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, buf, &a6) != 1) return false;
    std::memcpy(out.data(), &a6, 16);
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(out.data(), mapped, 12) == 0;
    return true;
}

// The address of one X-Forwarded-For entry: plain, or with a port
// ("1.2.3.4:80", "[::1]:80"), or bracketed.
std::string_view entryAddress(std::string_view e) {
    e = trimmed(e);
    if (!e.empty() && e.front() == '[') {
        size_t close = e.find(']');
        // An unclosed bracket gives "", which parseAddress refuses.
        return close == std::string_view::npos ? std::string_view() : e.substr(1, close - 1);
    }
    // A bare IPv6 address has at least two colons, so it falls through whole.
    if (size_t colon = e.find(':'); colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos)
        return e.substr(0, colon);  // one colon: IPv4 with a port
    return e;
}

std::string text(const std::array<uint8_t, 16>& bytes, bool v4) {
    char buf[INET6_ADDRSTRLEN];
    if (v4) return ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf) ? buf : "";
    return ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) ? buf : "";
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list, std::string& error) {
    TrustedProxies out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view entry = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        std::string_view addr = entry, prefix;
        if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
            addr = entry.substr(0, slash);
            prefix = entry.substr(slash + 1);
        }
        Net net;
        bool v4 = false;
        bool ok = parseAddress(addr, net.bytes, v4);
        const unsigned most = v4 ? 32 : 128;
        unsigned bits = most;
        if (ok && !prefix.empty()) {
            // Digits only, and at most three, so stoul can neither throw nor overflow.
            ok = prefix.size() <= 3 && prefix.find_first_not_of("0123456789") == std::string_view::npos;
            if (ok) bits = static_cast<unsigned>(std::stoul(std::string(prefix)));
            ok = ok && bits <= most;
        } else if (ok && entry.find('/') != std::string_view::npos) {
            ok = false;
        }
        if (!ok) {
            error = "not an IP address or network: \"" + std::string(entry) + "\"";
            return std::nullopt;
        }
        net.prefix = v4 ? 96 + bits : bits;
        out.nets_.push_back(net);
    }
    return out;
}

bool TrustedProxies::contains(std::string_view address) const {
    std::array<uint8_t, 16> a{};
    bool v4 = false;
    if (nets_.empty() || !parseAddress(address, a, v4)) return false;
    for (const Net& n : nets_) {
        unsigned bits = n.prefix;
        size_t i = 0;
        for (; bits >= 8; bits -= 8, ++i)
            if (a[i] != n.bytes[i]) break;
        // Still 8 or more means the loop broke off at a byte that differs.
        if (bits >= 8) continue;
        // Must come before the masked comparison: after a full 128-bit match i is 16, past the end
        // of the array.
        if (bits == 0) return true;
        const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) == (n.bytes[i] & mask)) return true;
    }
    return false;
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor, const TrustedProxies& trusted) {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
    std::string current = parseAddress(peer, bytes, v4) ? text(bytes, v4) : std::string(peer);
    while (trusted.contains(current) && !forwardedFor.empty()) {
        size_t comma = forwardedFor.rfind(',');
        std::string_view entry = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        if (trimmed(entry).empty()) continue;
        if (!parseAddress(entryAddress(entry), bytes, v4)) break;
        current = text(bytes, v4);
    }
    return current;
}

}  // namespace platform::http
