#pragma once
// Who the client is behind a proxy: the peers whose X-Forwarded-For is
// believed, and the client address that follows from a request's header.
// A header from anyone else is ignored, so a client cannot choose the
// address that its limits are counted against.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class TrustedProxies {
public:
    // A comma-separated list of IP addresses and networks (address/prefix),
    // IPv4 or IPv6, blanks around entries ignored; "" is none. nullopt, and
    // the reason in `error`, when an entry is neither.
    static std::optional<TrustedProxies> parse(std::string_view text, std::string& error);

    // Whether `address` (an IP address without port) is listed.
    bool contains(std::string_view address) const;
    bool empty() const { return nets_.empty(); }

private:
    struct Net {
        std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
        unsigned prefix = 128;
    };
    std::vector<Net> nets_;
};

// The client of a request that came from `peer` (an IP address without
// port) carrying `forwardedFor` (its X-Forwarded-For values joined by
// commas, "" when none): walking the list from its end while the address
// at hand is a trusted proxy, the first one that is not. A malformed entry
// ends the walk at the proxy that wrote it. IPv4-mapped IPv6 addresses are
// written as IPv4.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor, const TrustedProxies& trusted);

}  // namespace platform::http
