/*
 * Checks `cidrContains` and `isPrivateAddress` against tables of edge-case strings. `cidrContains`
 * answers with an optional bool. `nullopt` means the network text itself could not be read. `true`
 * or `false` is the containment answer, and `false` also covers an address of the other family or
 * one that is not an address at all.
 */
#include "TervanquilCore/Model/IPAddress.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tervanquil {
namespace {

TEST(IPAddressCidr, EdgeStrings) {
    struct Case {
        const char* network;
        const char* address;
        // `nullopt` here means the network string is refused, whatever the address is.
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/8", "::1", false},
        {"10.0.0.0/8", "host.example", false},
        {"10.0.0.0/8", "", false},
        {"10.0.0.0/x", "10.0.0.1", std::nullopt},
        {"10.0.0.0/+8", "10.1.1.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"/10.0.0.0/8", "10.1.1.1", true},
        {"//10.0.0.0/8", "10.1.1.1", true},
        {"10.0.0.0//8", "10.1.1.1", std::nullopt},
        {"10.0.0.0/8/9", "10.1.1.1", std::nullopt},
        {"10.0.0.0", "10.0.0.0", std::nullopt},
        {"/8", "10.0.0.0", std::nullopt},
        {"10.0.0.0/", "10.0.0.0", std::nullopt},
        {"", "10.0.0.0", std::nullopt},
        {"10.0.0.0/ 8", "10.0.0.1", std::nullopt},
        {" 10.0.0.0/8", "10.0.0.1", std::nullopt},
        {"10.0.0.0/8", " 10.0.0.1", false},
        {"10.0.0.0/+-8", "10.0.0.1", std::nullopt},
        {"10.0.0.0/99999999999999999999", "10.0.0.1", std::nullopt},
        // A negative prefix makes the network unusable rather than all-containing.
        {"10.0.0.0/-8", "192.168.0.1", std::nullopt},
        {"10.0.0.0/-0", "192.168.0.1", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", false},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "10.1.2.3", false},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"fe80::/10", "fe80::1%eth0", false},
        {"fe80::%eth0/10", "fe80::1", std::nullopt},
        {"2001:db8::/32", "2001:DB8::1", true},
        {"2001:db8::/129", "2001:db8::1", false},
        {"192.168.1.0/23", "192.168.0.200", true},
        {"192.168.1.0/25", "192.168.1.128", false},
    };
    // All cases share one test, so the streamed pair names the one that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(cidrContains(c.network, c.address), c.expected) << c.network << " " << c.address;
    }
}

TEST(IPAddressPrivate, LoopbackPrivateAndLinkLocalRanges) {
    struct Case { std::string_view address; bool expected; };
    const Case cases[] = {
        {"10.0.0.1", true}, {"127.0.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.1.1", true}, {"169.254.1.1", true}, {"100.64.0.1", false}, {"0.0.0.0", false},
        {"fd12::1", true}, {"fe80::1", true}, {"febf::1", true}, {"fec0::1", false}, {"::1", true}, {"::", false},
        {"::ffff:10.0.0.1", false}, {"", false}, {"localhost", false}, {"fe80::1%eth0", false},
    };
    // `std::string_view` cases let the empty string and `localhost` go through the same call as
    // numeric text.
    for (const auto& c : cases) EXPECT_EQ(isPrivateAddress(c.address), c.expected) << c.address;
}

} // namespace
} // namespace tervanquil
