/*
 * Tests CapturedFlows, the table of followed flows that takes logged packet copies, hands each
 * direction's payload to a FlowHandler, and answers with the Mark bits of the directions whose
 * copies should stop (0 means go on). Each test first registers a flow with add, then feeds copies
 * through take. For TCP, the table trims retransmitted and overlapping bytes by sequence number,
 * even across the 32-bit wrap. It forgets a flow after FINs both ways, a reset, idle time, or
 * refusal in both directions; UDP datagrams are handed over one by one.
 */
#include "Filter/Netfilter/CapturedFlows.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

using namespace tervanquil;
using namespace tervanquil::netfilter;

namespace {

// Keeps what it was handed; refuses a direction once it holds `limit` bytes of it.
struct Recorder final : FlowHandler {
    // Each direction's bytes pile up in the order they were handed over, so a test can compare
    // whole reassembled streams.
    std::string outbound, inbound;
    std::size_t limit = 1000;
    // Holds the flow id of every chunk, so the test can check that each chunk carried the id given
    // to add.
    std::vector<UUID> ids;

    NewFlowVerdict newFlow(const NewFlow&) override { return NewFlowVerdict::allow(); }
    bool flowData(const UUID& id, bool isOutbound, std::span<const std::uint8_t> bytes) override {
        ids.push_back(id);
        auto& text = isOutbound ? outbound : inbound;
        text.append(bytes.begin(), bytes.end());
        // With limit 4, "ab" leaves 2 bytes and returns true; "cdef" brings the direction to 6 and
        // returns false, which refuses that direction.
        return text.size() < limit;
    }
};

// Every packet uses the same addresses and ports, so all of them match one flow entry; only the
// protocol varies.
FlowTuple tuple(std::uint8_t protocol) {
    FlowTuple flow;
    flow.family = AF_INET;
    flow.protocol = protocol;
    flow.local = {10, 0, 0, 1};
    flow.remote = {10, 0, 0, 2};
    flow.localPort = 40000;
    flow.remotePort = 443;
    return flow;
}

// The sequence is that of the first payload byte, or of the SYN itself; the UDP tests pass 0.
struct Copy {
    bool outbound;
    std::uint32_t sequence;
    std::string payload;
    bool syn = false, fin = false, rst = false;
};

class CapturedFlowsTest : public ::testing::Test {
protected:
    std::uint32_t feed(const Copy& copy, std::uint8_t protocol = IPPROTO_TCP) {
        LoggedPacket packet;
        packet.outbound = copy.outbound;
        packet.flow = tuple(protocol);
        packet.tcp = {copy.sequence, copy.syn, copy.fin, copy.rst};
        // The span points into copy.payload, which outlives the take call because copy is held by
        // reference.
        packet.payload = std::span(reinterpret_cast<const std::uint8_t*>(copy.payload.data()), copy.payload.size());
        return flows.take(packet, recorder);
    }

    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(orv::TimeSource::Date{}, 100);
    // Two flows and 60 idle seconds: the third add fails, and a flow idle for 59 s stays while one
    // idle for 61 s goes.
    CapturedFlows flows{CapturedFlows::Limits{2, 60}, time};
    Recorder recorder;
    UUID id = UUID::random();
};

TEST_F(CapturedFlowsTest, EachDirectionsStreamArrivesOnceAndInOrder) {
    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_TCP)));
    // Outbound data begins at 0xfffffff1. The segment at 0xfffffff6 repeats " HTTP" (offsets 5 to
    // 9) and then runs past 0xffffffff. Inbound "HTTP/1.1 200" is 12 bytes from 5001, so " OK"
    // follows at 5013.
    const Copy copies[] = {
        {true, 0xfffffff0u, "", true},    // SYN, close to the wrap of the sequence space
        {false, 5000, "", true},          // SYN-ACK
        {true, 0xfffffff1u, "GET / HTTP"}, // across the wrap
        {true, 0xfffffff1u, "GET / HTTP"}, // retransmitted
        {true, 0xfffffff6u, " HTTP/1.1\r\n"}, // overlaps the last five bytes
        {false, 5001, "HTTP/1.1 200"},
        {false, 5001, "HTTP"},            // an old part again
        {false, 5013, ""},                // a bare acknowledgement
        {false, 5013, " OK"},
    };
    for (const auto& copy : copies) EXPECT_EQ(feed(copy), 0u) << copy.payload;
    EXPECT_EQ(recorder.outbound, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(recorder.inbound, "HTTP/1.1 200 OK");
    for (const auto& seen : recorder.ids) EXPECT_EQ(seen, id);
}

TEST_F(CapturedFlowsTest, ADirectionTheHandlerRefusesIsStoppedAlone) {
    recorder.limit = 4;
    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_TCP)));
    feed({true, 99, "", true});
    feed({false, 499, "", true});
    EXPECT_EQ(feed({true, 100, "ab"}), 0u);
    EXPECT_EQ(feed({true, 102, "cdef"}), Mark::copyOutbound) << "the chunk that reached the limit";
    EXPECT_EQ(feed({true, 106, "gh"}), 0u) << "copies still on their way are dropped without a second stop";
    EXPECT_EQ(recorder.outbound, "abcdef");
    EXPECT_EQ(feed({false, 500, "xy"}), 0u) << "the other direction goes on";
    EXPECT_EQ(feed({false, 502, "zzz"}), Mark::copyInbound);
    EXPECT_EQ(flows.size(), 0u) << "a flow refused both ways is no longer followed";
    EXPECT_EQ(feed({false, 505, "late"}), Mark::copyBoth) << "copies of an unknown connection are stopped";
    EXPECT_EQ(recorder.inbound, "xyzzz");
}

TEST_F(CapturedFlowsTest, ClosedResetAndIdleFlowsAreForgotten) {
    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_TCP)));
    feed({true, 1, "", true});
    feed({false, 1, "", true});
    // A FIN from one side alone keeps the flow; only the peer's FIN ends it.
    feed({true, 2, "bye", false, true});
    EXPECT_EQ(flows.size(), 1u);
    EXPECT_EQ(feed({false, 2, "ok", false, true}), 0u);
    EXPECT_EQ(flows.size(), 0u);
    EXPECT_EQ(recorder.inbound, "ok") << "the bytes that come with the last FIN are handed over";

    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_TCP)));
    // A reset ends the flow at once, with no FIN needed.
    feed({false, 7, "", false, false, true});
    EXPECT_EQ(flows.size(), 0u);

    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_UDP)));
    time->advance(59);
    flows.forgetIdle();
    EXPECT_EQ(flows.size(), 1u);
    time->advance(2);
    flows.forgetIdle();
    EXPECT_EQ(flows.size(), 0u);
}

TEST_F(CapturedFlowsTest, DatagramsAreChunksAndTheTableIsBounded) {
    ASSERT_TRUE(flows.add(id, tuple(IPPROTO_UDP)));
    feed({true, 0, "query"}, IPPROTO_UDP);
    feed({true, 0, "query"}, IPPROTO_UDP); // the same bytes again are another datagram
    feed({false, 0, "answer"}, IPPROTO_UDP);
    EXPECT_EQ(recorder.outbound, "queryquery");
    EXPECT_EQ(recorder.inbound, "answer");

    // The UDP flow and this one fill both places, so a third tuple differing only in port is
    // refused.
    ASSERT_TRUE(flows.add(UUID::random(), tuple(IPPROTO_TCP)));
    auto third = tuple(IPPROTO_TCP);
    third.localPort = 40001;
    EXPECT_FALSE(flows.add(UUID::random(), third));
}

} // namespace
