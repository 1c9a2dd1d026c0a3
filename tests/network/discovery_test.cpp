// Which discovery requests the server answers, and from which address: only where its
// HTTP server can be reached.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery.hpp"

namespace tavo::alpaca {
namespace {

// value() throws if the text doesn't parse, so a mistyped address in a test stops it instead of
// being compared as something else.
IpAddress ip(const std::string &text) {
    return IpAddress::parse(text).value();
}

// A request that came to `destination` over an interface with these addresses.
Arrival arrival(const std::string &destination, std::vector<std::string> own) {
    // The family comes from the destination alone; the interface may carry addresses of both
    // families.
    Arrival out;
    out.destination = ip(destination);
    out.family = out.destination.family;
    for (const auto &a : own) out.interface_addresses.push_back(ip(a));
    return out;
}

// With no port expected, the source isn't compared. With a port but no source, the answer must
// leave the source open, as the wildcard cases do.
struct Case {
    const char *what;
    std::vector<HttpEndpoint> endpoints;
    Arrival request;
    std::optional<int> port;            // the AlpacaPort answered; none: no answer
    std::optional<std::string> source;  // the reply's source address
};

// One interface with addresses of both families, so a case using it can fail on the family even
// when the endpoint's address is present.
const std::vector<std::string> lan = {"192.0.2.10", "2001:db8::10", "fe80::1"};

TEST(DiscoveryAnswer, OnlyWhereHttpIsReached) {
    const std::vector<Case> cases = {
        {"IPv4 wildcard, IPv4 broadcast",
         {{"0.0.0.0", 11111}},
         arrival("255.255.255.255", lan),
         11111,
         std::nullopt},
        {"IPv4 wildcard, IPv6 multicast",
         {{"0.0.0.0", 11111}},
         arrival("ff12::a1:9aca", lan),
         std::nullopt,
         std::nullopt},
        {"dual-stack wildcard, IPv4",
         {{"::", 11111, false}},
         arrival("192.0.2.255", lan),
         11111,
         std::nullopt},
        {"IPv6-only wildcard, IPv4",
         {{"::", 11111, true}},
         arrival("192.0.2.255", lan),
         std::nullopt,
         std::nullopt},
        {"IPv6-only wildcard, IPv6",
         {{"::", 11111, true}},
         arrival("ff12::a1:9aca", lan),
         11111,
         std::nullopt},
        {"one IPv4 address, broadcast on its interface",
         {{"192.0.2.10", 80}},
         arrival("255.255.255.255", lan),
         80,
         "192.0.2.10"},
        {"one IPv4 address, broadcast on another interface",
         {{"192.0.2.10", 80}},
         arrival("255.255.255.255", {"198.51.100.1"}),
         std::nullopt,
         std::nullopt},
        {"one IPv4 address, sent to that address",
         {{"192.0.2.10", 80}},
         arrival("192.0.2.10", {"127.0.0.1"}),
         80,
         "192.0.2.10"},
        {"loopback only, from the network",
         {{"127.0.0.1", 11111}},
         arrival("192.0.2.255", lan),
         std::nullopt,
         std::nullopt},
        {"loopback only, on loopback",
         {{"127.0.0.1", 11111}},
         arrival("127.0.0.1", {"127.0.0.1", "::1"}),
         11111,
         "127.0.0.1"},
        {"one IPv6 address, multicast on its interface",
         {{"2001:db8::10", 8080}},
         arrival("ff12::a1:9aca", lan),
         8080,
         "2001:db8::10"},
        {"one IPv6 address, IPv4 broadcast",
         {{"2001:db8::10", 8080}},
         arrival("192.0.2.255", lan),
         std::nullopt,
         std::nullopt},
        {"two addresses, each its own port",
         {{"127.0.0.1", 1111}, {"2001:db8::10", 2222}, {"192.0.2.10", 3333}},
         arrival("192.0.2.255", lan),
         3333,
         "192.0.2.10"},
    };
    for (const auto &c : cases) {
        const auto answer = answer_for(c.endpoints, c.request);
        // This one is an ASSERT because the lines below read both optionals; after it, a missing
        // answer means that none was expected.
        ASSERT_EQ(answer.has_value(), c.port.has_value()) << c.what;
        if (!answer) continue;
        EXPECT_EQ(answer->http_port, *c.port) << c.what;
        // Presence is compared first, so a source on one side only fails here, and the addresses
        // are compared only when both exist.
        EXPECT_EQ(answer->source.has_value(), c.source.has_value()) << c.what;
        if (answer->source && c.source) {
            EXPECT_EQ(*answer->source, ip(*c.source)) << c.what;
        }
    }
}

TEST(DiscoveryAnswer, AddressesParseAndClassify) {
    EXPECT_TRUE(ip("0.0.0.0").is_wildcard());
    EXPECT_TRUE(ip("::").is_wildcard());
    EXPECT_TRUE(ip("127.0.0.5").is_loopback());
    EXPECT_TRUE(ip("::1").is_loopback());
    EXPECT_FALSE(ip("::2").is_loopback());
    EXPECT_FALSE(ip("192.0.2.1").is_wildcard());
    // Only numeric addresses parse; a host name gives no value rather than a lookup.
    EXPECT_FALSE(IpAddress::parse("wheelhost").has_value());
    EXPECT_FALSE(IpAddress::parse("[::1]").has_value());  // brackets are the URL's
}

}  // namespace
}  // namespace tavo::alpaca
