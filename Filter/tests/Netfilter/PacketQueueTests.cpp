#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/PacketLog.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/ProcessAttribution.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "DnsWire.hpp"
#include "NamespaceFixture.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

TEST(PacketQueue, ParsesTheHeadersOfQueuedPackets) {
    // IPv4 TCP SYN 10.0.0.1:40000 -> 10.0.0.2:443, header of 20 bytes each.
    std::vector<std::uint8_t> tcp4(40, 0);
    tcp4[0] = 0x45;
    tcp4[9] = IPPROTO_TCP;
    const std::uint8_t a4[4] = {10, 0, 0, 1}, b4[4] = {10, 0, 0, 2};
    std::memcpy(&tcp4[12], a4, 4);
    std::memcpy(&tcp4[16], b4, 4);
    tcp4[20] = 40000 >> 8, tcp4[21] = 40000 & 0xff, tcp4[22] = 0x01, tcp4[23] = 0xbb, tcp4[32] = 0x50;

    // IPv6 UDP behind a hop-by-hop header, with a payload of 3 bytes.
    std::vector<std::uint8_t> udp6(40 + 8 + 8 + 3, 0);
    udp6[0] = 0x60;
    udp6[6] = 0; // hop-by-hop
    udp6[23] = 1, udp6[39] = 2; // ::1 -> ::2
    udp6[40] = IPPROTO_UDP;
    udp6[48] = 0x30, udp6[49] = 0x39, udp6[50] = 0, udp6[51] = 53;
    udp6[56] = 'a', udp6[57] = 'b', udp6[58] = 'c';

    std::span<const std::uint8_t> payload;
    auto flow = parsePacket(tcp4, &payload);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->family, AF_INET);
    EXPECT_EQ(flow->protocol, IPPROTO_TCP);
    EXPECT_EQ(flow->localPort, 40000);
    EXPECT_EQ(flow->remotePort, 443);
    EXPECT_EQ(std::memcmp(flow->remote.data(), b4, 4), 0);
    EXPECT_TRUE(payload.empty());

    flow = parsePacket(udp6, &payload);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->family, AF_INET6);
    EXPECT_EQ(flow->protocol, IPPROTO_UDP);
    EXPECT_EQ(flow->localPort, 12345);
    EXPECT_EQ(flow->remotePort, 53);
    EXPECT_EQ(flow->remote[15], 2);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "abc");

    // Other protocols: their ports where they have them, an echo's
    // identifier in the place of the sender's port, else none. The BPF
    // match reads the same, so a decided flow's key is the same both ways.
    struct Other {
        const char* what;
        std::uint8_t protocol;
        std::uint8_t icmpType;
        std::uint16_t localPort, remotePort;
    };
    const Other others[] = {
        {"UDP-Lite", IPPROTO_UDPLITE, 0, 40000, 443},
        {"SCTP", IPPROTO_SCTP, 0, 40000, 443},
        {"an ICMP echo request", IPPROTO_ICMP, 8, 0x1234, 0},
        {"an ICMP echo reply", IPPROTO_ICMP, 0, 0, 0x1234},
        {"an ICMP error", IPPROTO_ICMP, 3, 0, 0},
        {"GRE", 47, 0, 0, 0},
    };
    for (const auto& other : others) {
        auto packet = tcp4;
        packet[9] = other.protocol;
        if (other.protocol == IPPROTO_ICMP) {
            packet[20] = other.icmpType;
            packet[24] = 0x12, packet[25] = 0x34;
        }
        flow = parsePacket(packet, &payload);
        ASSERT_TRUE(flow) << other.what;
        EXPECT_EQ(flow->protocol, other.protocol) << other.what;
        EXPECT_EQ(flow->localPort, other.localPort) << other.what;
        EXPECT_EQ(flow->remotePort, other.remotePort) << other.what;
    }
    auto echo6 = udp6;
    echo6[40] = IPPROTO_ICMPV6;
    echo6[48] = 128, echo6[52] = 0x12, echo6[53] = 0x34;
    flow = parsePacket(echo6, &payload);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->protocol, IPPROTO_ICMPV6);
    EXPECT_EQ(flow->localPort, 0x1234);

    auto laterFragment = tcp4;
    laterFragment[7] = 0x10;
    const std::vector<std::vector<std::uint8_t>> refused = {
        {}, {0x45}, laterFragment, std::vector<std::uint8_t>(tcp4.begin(), tcp4.begin() + 30),
        std::vector<std::uint8_t>(udp6.begin(), udp6.begin() + 44)};
    for (const auto& packet : refused) EXPECT_FALSE(parsePacket(packet, nullptr)) << packet.size();
}

// A TCP segment whose socket set a route carries the first hop's address,
// not its connection's: an IPv6 routing header or an IPv4 source route,
// loose or strict, behind any other options. Other headers and options are
// no route.
TEST(PacketQueue, ASegmentWithARouteSetIsToldApart) {
    const auto tcp4 = [](std::vector<std::uint8_t> options) {
        const std::size_t header = 20 + options.size();
        std::vector<std::uint8_t> packet(header + 20, 0);
        packet[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
        packet[9] = IPPROTO_TCP, packet[12] = 10, packet[15] = 1, packet[16] = 10, packet[19] = 2;
        std::copy(options.begin(), options.end(), packet.begin() + 20);
        packet[header + 3] = 53, packet[header + 12] = 0x50, packet[header + 13] = 0x02;
        return packet;
    };
    const auto tcp6 = [](std::uint8_t extension) {
        std::vector<std::uint8_t> packet(40 + 24 + 20, 0);
        packet[0] = 0x60, packet[6] = extension, packet[23] = 1, packet[39] = 2;
        packet[40] = IPPROTO_TCP, packet[41] = 2;
        packet[64 + 3] = 53, packet[64 + 12] = 0x50, packet[64 + 13] = 0x02;
        return packet;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        bool routed;
    };
    const Case cases[] = {
        {"IPv4 without options", tcp4({}), false},
        {"IPv4, a loose source route", tcp4({131, 7, 4, 10, 0, 0, 3, 0}), true},
        {"IPv4, a strict source route after a no-op", tcp4({1, 137, 7, 4, 10, 0, 0, 3}), true},
        {"IPv4, a record of the route", tcp4({7, 7, 4, 0, 0, 0, 0, 0}), false},
        {"IPv6, a routing header", tcp6(43), true},
        {"IPv6, destination options", tcp6(60), false},
    };
    for (const auto& c : cases) {
        TcpSegment segment;
        ASSERT_TRUE(parsePacket(c.packet, nullptr, &segment)) << c.what;
        EXPECT_TRUE(segment.syn) << c.what;
        EXPECT_EQ(segment.routed, c.routed) << c.what;
    }
}

TEST(PacketQueue, APacketReadOnlyInPartStillNamesItsAddressesAndWhereReadingStopped) {
    std::vector<std::uint8_t> tcp4(40, 0);
    tcp4[0] = 0x45, tcp4[9] = IPPROTO_TCP, tcp4[12] = 10, tcp4[15] = 1, tcp4[16] = 10, tcp4[19] = 2;
    auto laterFragment = tcp4;
    laterFragment[7] = 0x10;
    // IPv6 with a routing header of 40 bytes, of which the copy holds 16.
    std::vector<std::uint8_t> routed(40 + 16, 0);
    routed[0] = 0x60, routed[6] = 43, routed[23] = 1, routed[39] = 2;
    routed[40] = IPPROTO_UDP, routed[41] = 4;
    // Nine destination-options headers: a longer chain than any socket sets.
    std::vector<std::uint8_t> chained(40 + 9 * 8 + 8, 0);
    chained[0] = 0x60, chained[6] = 60, chained[23] = 1, chained[39] = 2;
    for (int i = 0; i < 9; ++i) chained[40 + 8 * i] = i < 8 ? 60 : IPPROTO_UDP;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        int family; // 0: nothing can be read
        std::uint8_t protocol;
    };
    const Case cases[] = {
        {"nothing", {}, 0, 0},
        {"half an IPv4 header", {0x45, 0, 0, 20}, 0, 0},
        {"an unknown IP version", std::vector<std::uint8_t>(40, 0x50), 0, 0},
        {"IPv4 with its TCP header cut short", std::vector<std::uint8_t>(tcp4.begin(), tcp4.begin() + 30), AF_INET,
         IPPROTO_TCP},
        {"an IPv4 header shorter than 20 bytes", [&] { auto p = tcp4; p[0] = 0x44; return p; }(), AF_INET, IPPROTO_TCP},
        {"a later IPv4 fragment", laterFragment, AF_INET, IPPROTO_TCP},
        {"IPv6 with the UDP header behind its routing header cut off", routed, AF_INET6, IPPROTO_UDP},
        {"IPv6 with its routing header cut short", std::vector<std::uint8_t>(routed.begin(), routed.begin() + 44),
         AF_INET6, 43},
        {"IPv6 behind more extension headers than a socket sets", chained, AF_INET6, 60},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parsePacket(c.packet, nullptr)) << c.what;
        const auto flow = packetAddresses(c.packet);
        if (c.family == 0) {
            EXPECT_FALSE(flow) << c.what;
            continue;
        }
        ASSERT_TRUE(flow) << c.what;
        EXPECT_EQ(flow->family, c.family) << c.what;
        EXPECT_EQ(flow->protocol, c.protocol) << c.what;
        EXPECT_EQ(flow->localPort, 0) << c.what;
        EXPECT_EQ(flow->remotePort, 0) << c.what;
        EXPECT_EQ(flow->remote[c.family == AF_INET ? 3 : 15], 2) << c.what;
    }
}

namespace {

// A packet copied out of the queue's buffer.
struct Seen {
    std::uint32_t id;
    std::uint32_t mark;
    std::optional<std::uint32_t> uid;
    FlowTuple flow;
    std::vector<std::uint8_t> payload;
    bool whole = true;
};

std::vector<Seen> next(PacketQueue& queue, int milliseconds) {
    std::vector<Seen> seen;
    if (!waitFor(queue.fd(), POLLIN, milliseconds)) return seen;
    queue.receive([&](const QueuedPacket& packet) {
        seen.push_back({packet.id, packet.mark, packet.uid, packet.flow,
                        std::vector<std::uint8_t>(packet.payload.begin(), packet.payload.end()), packet.whole});
    });
    return seen;
}

// The client side of a namespace pair carries our rules and the queues.
class QueueFixture : public ClientSideTest {
protected:
    void SetUp() override {
        ClientSideTest::SetUp();
        if (IsSkipped()) return;
        try {
            queue = std::make_unique<PacketQueue>(RuleLayout{}.flowQueue);
            dnsQueue = std::make_unique<PacketQueue>(RuleLayout{}.dnsQueue, PacketQueue::Options{64, 0xffff});
        } catch (const NetfilterError& error) {
            GTEST_SKIP() << "Skipped: the kernel refused the packet queue: " << error.what();
        }
        installer = std::make_unique<RuleInstaller>(RuleLayout{});
        asio::io_context io;
        auto done = asio::co_spawn(io, installer->install(), asio::use_future);
        io.run();
        done.get();
    }

    void TearDown() override {
        queue.reset();
        dnsQueue.reset();
        ClientSideTest::TearDown();
    }

    Fd serve(int family, int type, std::uint16_t port) { return pair->serve(family, type, port); }

    // Reads the question that reaches `resolver` and answers whoever asked
    // that www.example.com is 192.0.2.80.
    static ::testing::AssertionResult answerTheQuestion(int resolver) {
        if (!waitFor(resolver, POLLIN, 5000)) return ::testing::AssertionFailure() << "no question came";
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        char ignored[64];
        if (::recvfrom(resolver, ignored, sizeof ignored, 0, reinterpret_cast<sockaddr*>(&from), &fromSize) <= 0)
            return ::testing::AssertionFailure() << "the question cannot be read";
        const auto answer = dnsAnswer("www.example.com.", "192.0.2.80", false);
        if (::sendto(resolver, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize) !=
            static_cast<ssize_t>(answer.size()))
            return ::testing::AssertionFailure() << "the answer cannot be sent";
        return ::testing::AssertionSuccess();
    }
    static Fd open(int family, int type, std::uint16_t port) { return NamespacePair::open(family, type, port); }

    std::unique_ptr<PacketQueue> queue, dnsQueue;
    std::unique_ptr<RuleInstaller> installer;
};

TEST_F(QueueFixture, AllowAndDenyAreRememberedForTheConnection) {
    struct Case {
        const char* name;
        int family;
        int type;
        PacketVerdict verdict;
        int expected;
    };
    const Case cases[] = {
        {"TCP/IPv4 allowed", AF_INET, SOCK_STREAM, PacketVerdict::allow, 0},
        {"TCP/IPv4 denied", AF_INET, SOCK_STREAM, PacketVerdict::deny, ECONNREFUSED},
        {"UDP/IPv4 allowed", AF_INET, SOCK_DGRAM, PacketVerdict::allow, 0},
        {"UDP/IPv4 denied", AF_INET, SOCK_DGRAM, PacketVerdict::deny, ECONNREFUSED},
        {"TCP/IPv6 allowed", AF_INET6, SOCK_STREAM, PacketVerdict::allow, 0},
        {"TCP/IPv6 denied", AF_INET6, SOCK_STREAM, PacketVerdict::deny, ECONNREFUSED},
        {"UDP/IPv6 denied", AF_INET6, SOCK_DGRAM, PacketVerdict::deny, ECONNREFUSED},
    };
    std::uint16_t port = 7500;
    for (const auto& c : cases) {
        ++port;
        Fd listener = serve(c.family, c.type, port);
        Fd socket = open(c.family, c.type, port);

        auto packets = next(*queue, 5000);
        ASSERT_EQ(packets.size(), 1u) << c.name;
        const auto& packet = packets.front();
        EXPECT_EQ(packet.flow.family, c.family) << c.name;
        EXPECT_EQ(packet.flow.protocol, c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP) << c.name;
        EXPECT_EQ(packet.flow.localPort, localPort(socket.fd)) << c.name;
        EXPECT_EQ(packet.flow.remotePort, port) << c.name;
        EXPECT_EQ(packet.uid, std::optional<std::uint32_t>(geteuid())) << c.name;
        queue->verdict(packet.id, c.verdict, packet.mark);

        EXPECT_EQ(NamespacePair::outcome(c.type, socket.fd, listener.fd), c.expected) << c.name;
        if (c.expected == 0) {
            // The connection's later packets never come to the queue again.
            EXPECT_EQ(::send(socket.fd, "more", 4, MSG_NOSIGNAL), 4) << c.name;
            EXPECT_TRUE(next(*queue, 200).empty()) << c.name;
        }
    }
}

// Any user may put a routing header of up to 2,040 bytes on an IPv6 socket,
// which moves the transport header far back (IPv4's options take at most
// 40 bytes). The queue copies enough to read the longest a socket may send;
// and a packet it still cannot read (a queue that copies less) comes to the
// handler all the same, to be decided for what it says, and waits for its
// verdict like any other.
TEST_F(QueueFixture, APacketBehindLongHeadersWaitsForItsVerdict) {
    ASSERT_TRUE(pair->carryLongHeaders());
    struct Case {
        const char* what;
        std::uint32_t copyRange;
        int family;
        int segments; // of the IPv6 routing header; for IPv4, 40 bytes of options
        int type;
        bool whole; // read to its ports
    };
    const Case cases[] = {
        {"UDP, the longest routing header a user sets", PacketQueue::headersRange, AF_INET6, 127, SOCK_DGRAM, true},
        {"TCP, the longest routing header a user sets", PacketQueue::headersRange, AF_INET6, 127, SOCK_STREAM, true},
        {"UDP behind a routing header, a copy of 256 bytes", 256, AF_INET6, 20, SOCK_DGRAM, false},
        {"TCP behind a routing header, a copy of 256 bytes", 256, AF_INET6, 20, SOCK_STREAM, false},
        {"UDP over IPv4 with options, a copy of 256 bytes", 256, AF_INET, 0, SOCK_DGRAM, true},
        {"TCP over IPv4 with options, a copy of 256 bytes", 256, AF_INET, 0, SOCK_STREAM, true},
    };
    std::uint16_t port = 7650;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue.reset();
        queue = std::make_unique<PacketQueue>(RuleLayout{}.flowQueue, PacketQueue::Options{64, c.copyRange});
        const bool v6 = c.family == AF_INET6;
        const char* server = v6 ? NamespacePair::serverAddress6 : NamespacePair::serverAddress4;
        Fd listener = serve(c.family, c.type, ++port);
        Fd socket(::socket(c.family, c.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (v6) {
            ASSERT_TRUE(setRoutingHeader(socket.fd, server, c.segments)) << std::strerror(errno);
        } else {
            const std::vector<std::uint8_t> options(40, 1); // no-operations
            ASSERT_EQ(::setsockopt(socket.fd, IPPROTO_IP, IP_OPTIONS, options.data(), options.size()), 0)
                << std::strerror(errno);
        }
        const auto target = socketAddress(c.family, server, port);
        const int connected = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeOf(c.family));
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
        if (c.type == SOCK_DGRAM) {
            ASSERT_EQ(::send(socket.fd, "ping", 4, 0), 4) << std::strerror(errno);
        }

        const auto packets = next(*queue, 5000);
        ASSERT_EQ(packets.size(), 1u) << "the packet never reached the handler";
        const auto& packet = packets.front();
        EXPECT_EQ(packet.flow.family, c.family);
        EXPECT_EQ(packet.flow.remote[v6 ? 15 : 3], 2);
        EXPECT_EQ(packet.whole, c.whole);
        // Its transport is known in any case; its ports only when read whole.
        EXPECT_EQ(packet.flow.protocol, c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
        EXPECT_EQ(packet.flow.localPort, c.whole ? localPort(socket.fd) : 0);
        EXPECT_EQ(packet.flow.remotePort, c.whole ? port : 0);
        EXPECT_FALSE(waitFor(c.type == SOCK_STREAM ? socket.fd : listener.fd, c.type == SOCK_STREAM ? POLLOUT : POLLIN,
                             200))
            << "it passed before its verdict";
        queue->verdict(packet.id, PacketVerdict::deny, packet.mark);
        // The ICMP error for a datagram behind 2 kB of headers cannot quote
        // its UDP header, and tells the socket nothing: the datagram stays away.
        if (c.type == SOCK_STREAM)
            EXPECT_EQ(NamespacePair::outcome(c.type, socket.fd, listener.fd), ECONNREFUSED);
        else
            EXPECT_FALSE(waitFor(listener.fd, POLLIN, 500)) << "a denied datagram arrived";
    }
}

TEST_F(QueueFixture, AHeldPacketWaitsWhileOtherFlowsPass) {
    Fd heldListener = serve(AF_INET, SOCK_STREAM, 7601);
    Fd otherListener = serve(AF_INET, SOCK_STREAM, 7602);
    Fd held = open(AF_INET, SOCK_STREAM, 7601);
    auto first = next(*queue, 5000);
    ASSERT_EQ(first.size(), 1u);

    Fd other = open(AF_INET, SOCK_STREAM, 7602);
    auto second = next(*queue, 5000);
    ASSERT_EQ(second.size(), 1u);
    queue->verdict(second.front().id, PacketVerdict::allow, second.front().mark);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, other.fd, otherListener.fd), 0);
    EXPECT_FALSE(waitFor(held.fd, POLLOUT, 300)) << "the held flow must not connect before its verdict";

    queue->verdict(first.front().id, PacketVerdict::allow, first.front().mark);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, held.fd, heldListener.fd), 0);
}

TEST_F(QueueFixture, PacketsReadInBatchesAreEachHandedOverOnceAfterTheirBatchIsRead) {
    // More flows wait than one read takes: each batch is announced before
    // any of its packets is handed over, and every packet comes once. The
    // verdicts given with each batch all reach the kernel, each its own,
    // also after one the kernel refuses (a packet it no longer holds).
    constexpr int flows = 40;
    Fd listener = serve(AF_INET, SOCK_STREAM, 7801);
    ::listen(listener.fd, flows);
    std::vector<Fd> sockets;
    for (int i = 0; i < flows; ++i) sockets.push_back(open(AF_INET, SOCK_STREAM, 7801));
    ASSERT_TRUE(waitFor(queue->fd(), POLLIN, 5000));

    int batches = 0;
    int handedBeforeAnyBatch = 0;
    std::map<std::uint16_t, int> seen; // by local port
    const auto handled = queue->receiveInBatches(
        [&](const QueuedPacket& packet) {
            if (batches == 0) ++handedBeforeAnyBatch;
            ++seen[packet.flow.localPort];
            const bool refused = packet.flow.localPort % 3 == 0;
            queue->batchVerdict(packet.id + 1000000, PacketVerdict::allow, packet.mark);
            queue->batchVerdict(packet.id, refused ? PacketVerdict::deny : PacketVerdict::allow, packet.mark);
        },
        [&] { ++batches; });
    EXPECT_EQ(handled, static_cast<std::size_t>(flows));
    EXPECT_EQ(handedBeforeAnyBatch, 0);
    EXPECT_GE(batches, 2);
    for (const auto& socket : sockets) {
        const std::uint16_t port = localPort(socket.fd);
        EXPECT_EQ(seen[port], 1) << port;
        EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, socket.fd, listener.fd), port % 3 == 0 ? ECONNREFUSED : 0)
            << port;
    }
}

TEST_F(QueueFixture, TheQueuedFlowLeadsToItsProcess) {
    ProcessAttribution::Options options;
    options.useBpf = false; // the test process sits in no cgroup of its own; the map is tested apart
    options.fallback.time = std::chrono::seconds(10);
    ProcessAttribution attribution(options);
    Fd listener = serve(AF_INET, SOCK_STREAM, 7701);
    Fd socket = open(AF_INET, SOCK_STREAM, 7701);
    auto packets = next(*queue, 5000);
    ASSERT_EQ(packets.size(), 1u);
    const auto found = attribution.attribute(packets.front().flow, packets.front().uid);
    queue->verdict(packets.front().id, PacketVerdict::allow, packets.front().mark);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, getpid());
    EXPECT_EQ(found->token(), *AuditToken::of(getpid()));
}

// An allow that gives a DNS conversation a slot sends the conversation's
// answers to that slot's queue, and a plain allow to the shared one (an
// answer the rules send elsewhere passes the unbound queue unread). The slot
// rides no later packet as a verdict: the conversation's next question
// passes without the queue.
TEST_F(QueueFixture, AConversationsAnswersGoToTheQueueOfTheSlotItsAllowGave) {
    const RuleLayout layout;
    Fd resolver = serve(AF_INET, SOCK_DGRAM, 53);
    for (const unsigned slot : {0u, 1u, 3u, Mark::dnsSlots}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        std::unique_ptr<PacketQueue> own;
        if (slot != 0)
            own = std::make_unique<PacketQueue>(static_cast<std::uint16_t>(layout.dnsSlotQueue + slot - 1),
                                                PacketQueue::Options{64, 0xffff});
        PacketQueue& answers = own ? *own : *dnsQueue;
        Fd socket = open(AF_INET, SOCK_DGRAM, 53);
        auto query = next(*queue, 5000);
        ASSERT_EQ(query.size(), 1u);
        queue->verdict(query.front().id, PacketVerdict::allow, query.front().mark, slot);
        ASSERT_TRUE(answerTheQuestion(resolver.fd));
        auto replies = next(answers, 5000);
        ASSERT_EQ(replies.size(), 1u) << "the answer reached its slot's queue";
        EXPECT_EQ(replies.front().mark & Mark::packetMask, 0u) << "the slot is no packet's verdict";
        answers.verdict(replies.front().id, PacketVerdict::allow, replies.front().mark);
        EXPECT_TRUE(waitFor(socket.fd, POLLIN, 5000));
        ASSERT_EQ(::send(socket.fd, "again", 5, 0), 5);
        EXPECT_TRUE(next(*queue, 300).empty()) << "the next question passed as allowed";
        EXPECT_TRUE(waitFor(resolver.fd, POLLIN, 5000));
        char again[16];
        ::recv(resolver.fd, again, sizeof again, 0);
    }
}

namespace {

// The DNS slot bits the tracker keeps for the connection (TCP unless
// `protocol` says otherwise) from `local` to port 53; none where it tracks
// none.
std::optional<std::uint32_t> dnsSlotBits(std::uint16_t local, const std::string& protocol = "tcp") {
    std::ifstream table("/proc/thread-self/net/nf_conntrack");
    const std::string ports = " sport=" + std::to_string(local) + " dport=53 ";
    for (std::string line; std::getline(table, line);) {
        const auto mark = line.find(" mark=");
        if (line.find(" " + protocol + " ") != std::string::npos && line.find(ports) != std::string::npos &&
            mark != std::string::npos)
            return static_cast<std::uint32_t>(std::stoul(line.substr(mark + 6))) & Mark::dnsSlotMask;
    }
    return std::nullopt;
}

// A TCP socket bound to `port` beside others (SO_REUSEADDR), with a routing
// header by way of `via` when given, connecting to `to` port 53.
Fd connectFrom(std::uint16_t port, const char* to, const char* via = nullptr) {
    Fd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (via && !setRoutingHeader(socket.fd, via, 1)) return Fd();
    const auto local = socketAddress(AF_INET6, NamespacePair::clientAddress6, port);
    const auto target = socketAddress(AF_INET6, to, 53);
    if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in6)) != 0) return Fd();
    ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in6));
    return socket;
}

// The copies of DNS questions, one group a slot.
struct QuestionCopies {
    std::vector<std::unique_ptr<PacketLog>> groups;
    QuestionCopies() {
        for (const auto group : RuleLayout{}.queryGroups()) groups.push_back(std::make_unique<PacketLog>(group));
    }
    // The SYNs copied within `milliseconds`, each with its slot.
    struct Syn {
        unsigned slot;
        std::uint32_t sequence;
        bool opens;
    };
    std::vector<Syn> syns(int milliseconds) {
        std::vector<Syn> seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < until) {
            for (unsigned slot = 0; slot < groups.size(); ++slot)
                groups[slot]->receive([&](const LoggedPacket& copy) {
                    if (copy.tcp.syn) seen.push_back({slot, copy.tcp.sequence, copy.opens});
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen;
    }
    // The group (slot) of each outbound copy: the first, waited for up to
    // `milliseconds`, and those that come within 300 ms of it.
    std::vector<unsigned> slots(int milliseconds) {
        std::vector<unsigned> seen;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (bool first = true; std::chrono::steady_clock::now() < until;) {
            if (first && !seen.empty()) {
                first = false;
                until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            }
            for (unsigned slot = 0; slot < groups.size(); ++slot)
                groups[slot]->receive([&](const LoggedPacket& copy) {
                    if (copy.outbound) seen.push_back(slot);
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen;
    }
};

// A queued TCP segment's sequence number.
std::uint32_t sequenceOf(const QueuedPacket& packet) { return packet.tcp.sequence; }

// The tracker's tuple of the client's conversation from `local` to the
// server's port 53.
FlowTuple dnsConversationTuple(int family, std::uint8_t protocol, std::uint16_t local) {
    FlowTuple flow;
    flow.family = family;
    flow.protocol = protocol;
    const bool v4 = family == AF_INET;
    inet_pton(family, v4 ? NamespacePair::clientAddress4 : NamespacePair::clientAddress6, flow.local.data());
    inet_pton(family, v4 ? NamespacePair::serverAddress4 : NamespacePair::serverAddress6, flow.remote.data());
    flow.localPort = local;
    flow.remotePort = 53;
    return flow;
}

} // namespace

// Another socket's SYN on the addresses and ports of a DNS conversation
// over TCP that has begun (it binds the port beside the conversation and
// sets a routing header toward the resolver) is decided for that socket:
// while it waits for its verdict and once it is allowed, it is copied as
// none of the conversation's questions, and its allow, which would give
// another account's slot, leaves the conversation in its own.
TEST_F(QueueFixture, AnotherSocketsSynOnADnsConversationIsNeitherItsQuestionNorMovesItsSlot) {
    ASSERT_TRUE(pair->carryLongHeaders());
    QuestionCopies copies;
    Fd resolverListener = serve(AF_INET6, SOCK_STREAM, 53);
    constexpr std::uint16_t port = 47100;
    Fd conversation = connectFrom(port, NamespacePair::serverAddress6);
    ASSERT_GE(conversation.fd, 0);
    auto syn = next(*queue, 5000);
    ASSERT_EQ(syn.size(), 1u);
    queue->verdict(syn.front().id, PacketVerdict::allow, syn.front().mark, 2);
    ASSERT_EQ(NamespacePair::outcome(SOCK_STREAM, conversation.fd, resolverListener.fd), 0);
    const auto own = copies.syns(300);
    ASSERT_EQ(own.size(), 1u) << "the conversation's own SYN is copied";
    EXPECT_EQ(own.front().slot, 2u);
    ASSERT_EQ(dnsSlotBits(port), std::optional<std::uint32_t>(Mark::connectionSlot(2)));

    Fd rider = connectFrom(port, "fd00:211::99", NamespacePair::serverAddress6);
    ASSERT_GE(rider.fd, 0);
    ASSERT_TRUE(waitFor(queue->fd(), POLLIN, 5000)) << "the rider's SYN waits for its verdict";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queued; // id, mark
    queue->receive([&](const QueuedPacket& packet) { queued.emplace_back(packet.id, packet.mark); });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(copies.syns(300).empty()) << "copied before its verdict";
    queue->verdict(queued.front().first, PacketVerdict::allow, queued.front().second, 4);
    EXPECT_TRUE(copies.syns(300).empty()) << "copied once allowed";
    EXPECT_EQ(dnsSlotBits(port), std::optional<std::uint32_t>(Mark::connectionSlot(2))) << "the conversation's slot moved";
}

// A slot an older version of the daemon left in a conversation's mark (the
// slot's number alone) is none: the conversation's questions are copied to
// the shared group and its answers go to the shared queue, and an allow that
// gives a slot gives it there as on a conversation without one.
TEST_F(QueueFixture, AnOlderVersionsSlotInAConversationsMarkIsNone) {
    const RuleLayout layout;
    QuestionCopies copies;
    ConnectionMarks tracker;
    PacketQueue slotTwo(static_cast<std::uint16_t>(layout.dnsSlotQueue + 1), PacketQueue::Options{64, 0xffff});
    Fd resolver = serve(AF_INET, SOCK_DGRAM, 53);
    constexpr std::uint32_t older = 3u << 24;
    std::uint16_t port = 47300;
    for (const bool decided : {true, false}) {
        SCOPED_TRACE(decided ? "allowed by the older version" : "decided now");
        Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const auto local = socketAddress(AF_INET, NamespacePair::clientAddress4, ++port);
        const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, 53);
        ASSERT_EQ(::bind(socket.fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)), 0);
        ASSERT_EQ(::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)), 0);
        const FlowTuple flow = dnsConversationTuple(AF_INET, IPPROTO_UDP, port);
        ASSERT_TRUE(tracker.remember(flow, (decided ? Mark::connectionAllow : 0) | older, Mark::ours, 600));
        ASSERT_EQ(::send(socket.fd, "question", 8, 0), 8);
        if (!decided) {
            auto queued = next(*queue, 5000);
            ASSERT_EQ(queued.size(), 1u);
            queue->verdict(queued.front().id, PacketVerdict::allow, queued.front().mark, 2);
        }
        EXPECT_EQ(copies.slots(5000), std::vector<unsigned>{decided ? 0u : 2u}) << "the question's copy";
        EXPECT_EQ(dnsSlotBits(port, "udp"), std::optional<std::uint32_t>(decided ? older : Mark::connectionSlot(2)));
        ASSERT_TRUE(answerTheQuestion(resolver.fd));
        auto answers = next(decided ? *dnsQueue : slotTwo, 5000);
        ASSERT_EQ(answers.size(), 1u) << "the answer reached the queue";
        (decided ? *dnsQueue : slotTwo).verdict(answers.front().id, PacketVerdict::allow, answers.front().mark);
        EXPECT_TRUE(waitFor(socket.fd, POLLIN, 5000)) << "the answer reached the asker";
    }
}

// A socket's SYN that joins the connection of another socket's SYN which
// went unanswered (the resolver dropped it: it carried a routing header)
// tells the queue so. Allowed, it gives the connection its own slot, and
// its copy says that it begins the conversation; the conversation's
// answers reach that slot's queue, and so where the new SYN's numbers fall
// far behind the old one's (tried on ports until they do) once the tracker
// is told to take any sequence numbers.
TEST_F(QueueFixture, ASocketThatBeginsAConversationWhereASynWentUnansweredTakesItsOwnSlot) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_EQ(shell(pair->server().exec() +
                    "sh -c 'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo 0 > $f; done'"),
              0);
    const RuleLayout layout;
    QuestionCopies copies;
    PacketQueue answers(static_cast<std::uint16_t>(layout.dnsSlotQueue + 1), PacketQueue::Options{64, 0xffff});
    ConnectionMarks tracker;
    Fd resolverListener = serve(AF_INET6, SOCK_STREAM, 53);
    bool behind = false;
    for (std::uint16_t port = 47200; port < 47216 && !behind; ++port) {
        SCOPED_TRACE("port " + std::to_string(port));
        Fd rider = connectFrom(port, "fd00:211::99", NamespacePair::serverAddress6);
        ASSERT_GE(rider.fd, 0);
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> queued; // id, mark, sequence
        const auto take = [&] {
            queued.clear();
            if (waitFor(queue->fd(), POLLIN, 5000))
                queue->receive([&](const QueuedPacket& packet) {
                    queued.emplace_back(packet.id, packet.mark, sequenceOf(packet));
                });
            return queued.size() == 1;
        };
        ASSERT_TRUE(take());
        const std::uint32_t riders = std::get<2>(queued.front());
        queue->verdict(std::get<0>(queued.front()), PacketVerdict::allow, std::get<1>(queued.front()), 4);
        copies.syns(200);
        rider = Fd();

        Fd conversation = connectFrom(port, NamespacePair::serverAddress6);
        ASSERT_GE(conversation.fd, 0);
        ASSERT_TRUE(take());
        const auto [id, mark, sequence] = queued.front();
        EXPECT_EQ(mark & Mark::packetMask, Mark::joinsUnanswered) << "the queue is told";
        behind = static_cast<std::int32_t>(riders - sequence) > (1 << 20);
        const FlowTuple flow = dnsConversationTuple(AF_INET6, IPPROTO_TCP, port);
        EXPECT_TRUE(tracker.liberal(flow));
        queue->verdict(id, PacketVerdict::allow, mark, 2);
        EXPECT_EQ(dnsSlotBits(port), std::optional<std::uint32_t>(Mark::connectionSlot(2))) << "the rider's slot stayed";
        const auto copied = copies.syns(300);
        ASSERT_EQ(copied.size(), 1u);
        EXPECT_EQ(copied.front().slot, 2u);
        EXPECT_TRUE(copied.front().opens) << "copied as the conversation's beginning";

        // What comes back on the conversation goes through the slot's queue,
        // its SYN-ACK first.
        const auto passed = [&] {
            std::size_t bytes = 0;
            for (const auto& packet : next(answers, 5000)) {
                bytes += packet.payload.size();
                answers.verdict(packet.id, PacketVerdict::allow, packet.mark);
            }
            return bytes;
        };
        EXPECT_EQ(passed(), 0u) << "the SYN-ACK";
        ASSERT_EQ(NamespacePair::outcome(SOCK_STREAM, conversation.fd, resolverListener.fd), 0);
        Fd resolver(::accept4(resolverListener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(resolver.fd, 0);
        const std::string answer = std::string("\0\x0c", 2) + "twelve bytes";
        ASSERT_EQ(::send(resolver.fd, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        EXPECT_EQ(passed(), answer.size()) << "the answer reached the slot's queue";
    }
    EXPECT_TRUE(behind) << "no SYN fell behind the unanswered one's in 16 tries";
}

TEST_F(QueueFixture, DnsAnswersFeedTheHostNameCacheBeforeTheApplicationSeesThem) {
    Fd resolver = serve(AF_INET, SOCK_DGRAM, 53);
    Fd socket = open(AF_INET, SOCK_DGRAM, 53); // the "query" is an outbound flow like any other
    auto query = next(*queue, 5000);
    ASSERT_EQ(query.size(), 1u);
    queue->verdict(query.front().id, PacketVerdict::allow, query.front().mark);
    ASSERT_TRUE(answerTheQuestion(resolver.fd));

    HostNameCache cache;
    auto replies = next(*dnsQueue, 5000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front().flow.localPort, 53) << "an arriving packet's source is the resolver";
    EXPECT_FALSE(waitFor(socket.fd, POLLIN, 100)) << "the answer is held until the cache has it";
    FlowTuple conversation = replies.front().flow;
    std::swap(conversation.local, conversation.remote);
    std::swap(conversation.localPort, conversation.remotePort);
    ASSERT_TRUE(cache.addQuery(conversation, dnsQuestion("www.example.com.", false), 0));
    EXPECT_EQ(cache.addAnswer(conversation, replies.front().payload), std::optional<std::size_t>(1));
    dnsQueue->verdict(replies.front().id, PacketVerdict::allow, replies.front().mark);
    EXPECT_TRUE(waitFor(socket.fd, POLLIN, 5000));
    EXPECT_EQ(cache.name("192.0.2.80", 0).value_or(""), "www.example.com");
}

} // namespace
