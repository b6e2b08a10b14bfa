#include "Filter/Netfilter/DnsOverTcp.hpp"

#include "DnsWire.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

using namespace tervanquil::netfilter;
using tervanquil::netfilter::testing::dnsAnswer;

namespace {

FlowTuple fromResolver(std::uint16_t clientPort = 40000) {
    FlowTuple flow;
    flow.family = AF_INET;
    flow.protocol = IPPROTO_TCP;
    flow.local = {192, 0, 2, 53};
    flow.remote = {10, 0, 0, 1};
    flow.localPort = 53;
    flow.remotePort = clientPort;
    return flow;
}

struct Segment {
    std::uint32_t sequence;
    std::size_t from, to; // bytes of the stream it carries
    bool syn = false, fin = false;
};

} // namespace

TEST(DnsOverTcp, WholeMessagesReachTheCacheHoweverTheyAreCut) {
    auto stream = dnsAnswer("one.example.", "192.0.2.1", true);
    const auto second = dnsAnswer("two.example.", "192.0.2.2", true);
    const std::size_t firstEnd = stream.size();
    stream.insert(stream.end(), second.begin(), second.end());
    const std::size_t end = stream.size();

    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<std::size_t> messagesAfterEach;
        bool learnsTheSecondName;
    };
    // Data starts at sequence 1001 (the SYN-ACK takes 1000).
    const auto at = [](std::size_t offset) { return static_cast<std::uint32_t>(1001 + offset); };
    const Case cases[] = {
        {"both in one segment", {{1000, 0, 0, true}, {at(0), 0, end}}, {0, 2}, true},
        {"split inside the length and inside a message",
         {{1000, 0, 0, true}, {at(0), 0, 1}, {at(1), 1, 20}, {at(20), 20, firstEnd + 5}, {at(firstEnd + 5), firstEnd + 5, end, false, true}},
         {0, 0, 0, 1, 1},
         true},
        {"a retransmission and an overlap",
         {{1000, 0, 0, true}, {at(0), 0, 30}, {at(0), 0, 30}, {at(10), 10, end}},
         {0, 0, 0, 2},
         true},
        {"no SYN-ACK seen: not followed", {{at(0), 0, end}}, {0}, false},
        {"a missed segment gives the connection up",
         {{1000, 0, 0, true}, {at(0), 0, 10}, {at(20), 20, end}},
         {0, 0, 0},
         false},
    };
    for (const auto& c : cases) {
        HostNameCache cache(std::make_shared<orv::SimulatedTime>());
        DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto& segment = c.segments[i];
            TcpSegment tcp{segment.sequence, segment.syn, segment.fin, false};
            const auto bytes = std::span<const std::uint8_t>(stream).subspan(segment.from, segment.to - segment.from);
            EXPECT_EQ(streams.add(fromResolver(), tcp, bytes), c.messagesAfterEach[i]) << c.name << " segment " << i;
        }
        EXPECT_EQ(cache.name("192.0.2.2").has_value(), c.learnsTheSecondName) << c.name;
    }
}

TEST(DnsOverTcp, ConnectionsAreBoundedAndEndWithTheirFin) {
    HostNameCache cache(std::make_shared<orv::SimulatedTime>());
    auto time = std::make_shared<orv::SimulatedTime>();
    DnsOverTcp streams(cache, {2, 120}, time);
    for (std::uint16_t port = 1; port <= 3; ++port) {
        time->advance(1);
        streams.add(fromResolver(port), {1000, true, false, false}, {});
    }
    EXPECT_EQ(streams.connections(), 2u);
    const auto answer = dnsAnswer("late.example.", "192.0.2.9", true);
    EXPECT_EQ(streams.add(fromResolver(1), {1001, false, false, false}, answer), 0u) << "the quietest went first";
    EXPECT_EQ(streams.add(fromResolver(3), {1001, false, true, false}, answer), 1u);
    EXPECT_EQ(streams.connections(), 1u);
    time->advance(121);
    streams.add(fromResolver(4), {1000, true, false, false}, {});
    EXPECT_EQ(streams.connections(), 1u) << "idle connections are dropped when a new one comes";
}
