#include "Filter/Netfilter/ConnectionMarks.hpp"

#include "NamespaceFixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

namespace {

constexpr std::uint32_t slotBits = 0x0f000000;

FlowTuple lookup(int family, std::uint16_t localPort) {
    FlowTuple flow;
    flow.family = family;
    flow.protocol = IPPROTO_UDP;
    ::inet_pton(family, family == AF_INET ? NamespacePair::clientAddress4 : NamespacePair::clientAddress6,
                flow.local.data());
    ::inet_pton(family, family == AF_INET ? NamespacePair::serverAddress4 : NamespacePair::serverAddress6,
                flow.remote.data());
    flow.localPort = localPort;
    flow.remotePort = 53;
    return flow;
}

// How many of the calling thread's namespace's tracked connections carry
// each mark.
std::map<std::uint32_t, int> marksTracked() {
    std::map<std::uint32_t, int> marks;
    std::ifstream table("/proc/net/nf_conntrack");
    for (std::string line; std::getline(table, line);) {
        const auto at = line.find(" mark=");
        if (at != std::string::npos) ++marks[static_cast<std::uint32_t>(std::stoul(line.substr(at + 6)))];
    }
    return marks;
}

} // namespace

// Every tracked connection whose mark has any of the bits is cleared of
// them, of either family, while the other bits of its mark stay as they
// were; a connection without those bits is left alone. So beside a few
// connections with the bits, and beside more than are kept at once, which
// are changed while the kernel lists the rest.
TEST_F(ClientSideTest, ClearingBitsEverywhereLeavesEveryOtherBitAndConnection) {
    if (IsSkipped()) return;
    if (!std::ifstream("/proc/net/nf_conntrack")) GTEST_SKIP() << "Skipped: the kernel lists no connections in /proc";
    ConnectionMarks marks;
    struct Case {
        int family;
        int count;
        std::uint32_t mark, cleared;
    };
    const Case cases[] = {
        {AF_INET, 5000, 0x130000ab, 0x100000ab},
        {AF_INET6, 300, 0x65000001, 0x60000001},
        {AF_INET, 200, 0x08000000, 0}, // the top bit of the four alone
        {AF_INET, 1000, 0x200000cd, 0x200000cd}, // none of them
        {AF_INET6, 100, 0x000000ef, 0x000000ef},
    };
    std::uint16_t port = 10000;
    std::map<std::uint32_t, int> expected;
    for (const int share : {50, 1}) {
        SCOPED_TRACE(share == 1 ? "beside more connections than one listing holds" : "beside a few connections");
        int withBits = 0;
        for (const auto& c : cases) {
            for (int i = 0; i < c.count / share; ++i)
                ASSERT_TRUE(marks.remember(lookup(c.family, port++), c.mark, 0xffffffff, 600)) << "port " << port;
            if (c.mark & slotBits) withBits += c.count / share;
            expected[c.cleared] += c.count / share;
        }
        const auto cleared = marks.clearEverywhere(slotBits);
        ASSERT_TRUE(cleared.has_value()) << "the kernel listed its connections";
        EXPECT_EQ(*cleared, static_cast<std::size_t>(withBits));
        EXPECT_EQ(marksTracked(), expected);
    }
}
