// Which address a request counts against: a forwarded one only when the
// peer is a listed proxy, so a client cannot pick its own.
#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/http/forwarded.hpp"

using platform::http::TrustedProxies;

namespace {

TrustedProxies proxies(const char* text) {
    std::string error;
    auto p = TrustedProxies::parse(text, error);
    EXPECT_TRUE(p) << error;
    return p ? *p : TrustedProxies{};
}

}  // namespace

TEST(Forwarded, ParsesAddressesAndNetworksAndRefusesTheRest) {
    for (const char* bad : {"10.0.0.1/33", "::1/129", "10.0.0", "10.0.0.1/", "/8", "proxy.example", "10.0.0.1/a"}) {
        std::string error;
        EXPECT_FALSE(TrustedProxies::parse(bad, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    const TrustedProxies p = proxies(" 10.1.0.0/16 , 192.168.7.7, fd00::/8,");
    for (const char* in : {"10.1.0.1", "10.1.255.255", "192.168.7.7", "fd12::1", "::ffff:10.1.2.3"})
        EXPECT_TRUE(p.contains(in)) << in;
    for (const char* out : {"10.2.0.1", "192.168.7.8", "fe80::1", "", "garbage"}) EXPECT_FALSE(p.contains(out)) << out;
    EXPECT_TRUE(proxies("").empty());
    EXPECT_TRUE(proxies("0.0.0.0/0").contains("8.8.8.8"));
}

TEST(Forwarded, TheClientIsTheFirstUntrustedAddressFromTheEnd) {
    const TrustedProxies p = proxies("127.0.0.1, 10.0.0.0/8");
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.9", "198.51.100.1", "203.0.113.9"},           // not from a proxy: the header is ignored
        {"127.0.0.1", "", "127.0.0.1"},                           // a proxy that names nobody
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},            // the usual case
        {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},   // what the client wrote itself is not believed
        {"127.0.0.1", "198.51.100.1, 10.0.0.5", "198.51.100.1"},  // through two proxies
        {"127.0.0.1", "198.51.100.1:4711", "198.51.100.1"},
        {"127.0.0.1", "[2001:db8::1]:80", "2001:db8::1"},
        {"127.0.0.1", "bogus, 10.0.0.5", "10.0.0.5"},  // a malformed entry ends the walk
        {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::http::clientAddress(c.peer, c.forwardedFor, p), c.client)
            << c.peer << " / " << c.forwardedFor;
    EXPECT_EQ(platform::http::clientAddress("127.0.0.1", "198.51.100.1", TrustedProxies{}), "127.0.0.1");
}
