/*
 * Checks RouteInfo::parse on the key: value text of a route lookup, which keeps destination,
 * gateway and interface and gives nullopt when no interface line is seen.
 */
#include "TervanquilCore/Network/RouteInfo.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

TEST(RouteInfo, ParsesTheRouteLookup) {
    // Lines without a known key, such as flags and the metrics table, are ignored.
    const char* output = "   route to: 93.184.216.34\n"
                         "destination: default\n"
                         "       mask: default\n"
                         "    gateway: 192.168.1.1\n"
                         "  interface: en0\n"
                         "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
                         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
                         "       0         0         0         0         0         0      1500         0\n";
    EXPECT_EQ(RouteInfo::parse(output), (RouteInfo{"default", "192.168.1.1", "en0"}));

    // An IPv6 gateway keeps its colons; a later line replaces an earlier one.
    EXPECT_EQ(RouteInfo::parse("gateway: fe80::1%utun3\ninterface: en0\ninterface:\tutun3 \n"),
              (RouteInfo{std::nullopt, "fe80::1%utun3", "utun3"}));

    // A gateway alone is not enough: without an interface line the parse fails.
    EXPECT_EQ(RouteInfo::parse("destination: default\ngateway: 10.0.0.1\n"), std::nullopt);
    EXPECT_EQ(RouteInfo::parse(""), std::nullopt);
}
