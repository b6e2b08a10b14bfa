#include "Filter/Netfilter/DnsOverTcp.hpp"

#include "DnsWire.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

using namespace tervanquil::netfilter;
using tervanquil::netfilter::testing::dnsAnswer;
using tervanquil::netfilter::testing::dnsQuestion;

namespace {

// A conversation with a resolver, as the asking socket sees it.
FlowTuple toResolver(std::uint16_t clientPort = 40000) {
    FlowTuple flow;
    flow.family = AF_INET;
    flow.protocol = IPPROTO_TCP;
    flow.local = {10, 0, 0, 1};
    flow.remote = {192, 0, 2, 53};
    flow.localPort = clientPort;
    flow.remotePort = 53;
    return flow;
}

struct Segment {
    std::uint32_t sequence;
    std::size_t from, to; // bytes of the stream it carries
    bool syn = false, fin = false;
};

constexpr std::uint32_t uid = 1000;

// The client's SYN and then both questions, as this machine sends them.
void ask(DnsOverTcp& streams, std::uint16_t clientPort = 40000) {
    auto questions = dnsQuestion("one.example.", true, 1);
    const auto second = dnsQuestion("two.example.", true, 2);
    questions.insert(questions.end(), second.begin(), second.end());
    streams.add(toResolver(clientPort), true, {7000, true, false, false}, {}, uid);
    EXPECT_EQ(streams.add(toResolver(clientPort), true, {7001, false, false, false}, questions, uid), 2u);
}

} // namespace

TEST(DnsOverTcp, WholeAnswersToTheQuestionsAskedReachTheCacheHoweverTheyAreCut) {
    auto stream = dnsAnswer("one.example.", "192.0.2.1", true, 1);
    const auto second = dnsAnswer("two.example.", "192.0.2.2", true, 2);
    const std::size_t firstEnd = stream.size();
    stream.insert(stream.end(), second.begin(), second.end());
    const std::size_t end = stream.size();

    struct Case {
        const char* name;
        bool asked; // the client's SYN and questions were seen
        std::vector<Segment> segments;
        std::vector<std::size_t> messagesAfterEach;
        bool learnsTheSecondName;
    };
    // Data starts at sequence 1001 (the SYN-ACK takes 1000).
    const auto at = [](std::size_t offset) { return static_cast<std::uint32_t>(1001 + offset); };
    const Case cases[] = {
        {"both in one segment", true, {{1000, 0, 0, true}, {at(0), 0, end}}, {0, 2}, true},
        {"split inside the length and inside a message",
         true,
         {{1000, 0, 0, true}, {at(0), 0, 1}, {at(1), 1, 20}, {at(20), 20, firstEnd + 5}, {at(firstEnd + 5), firstEnd + 5, end, false, true}},
         {0, 0, 0, 1, 1},
         true},
        {"a retransmission and an overlap",
         true,
         {{1000, 0, 0, true}, {at(0), 0, 30}, {at(0), 0, 30}, {at(10), 10, end}},
         {0, 0, 0, 2},
         true},
        {"no SYN-ACK seen: not followed", true, {{at(0), 0, end}}, {0}, false},
        {"a SYN-ACK without the client's SYN opens nothing", false, {{1000, 0, 0, true}, {at(0), 0, end}}, {0, 0}, false},
        {"a missed segment gives the answers up",
         true,
         {{1000, 0, 0, true}, {at(0), 0, 10}, {at(20), 20, end}},
         {0, 0, 0},
         false},
    };
    for (const auto& c : cases) {
        HostNameCache cache(std::make_shared<orv::SimulatedTime>());
        DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
        if (c.asked) ask(streams);
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto& segment = c.segments[i];
            TcpSegment tcp{segment.sequence, segment.syn, segment.fin, false};
            const auto bytes = std::span<const std::uint8_t>(stream).subspan(segment.from, segment.to - segment.from);
            EXPECT_EQ(streams.add(toResolver(), false, tcp, bytes), c.messagesAfterEach[i]) << c.name << " segment " << i;
        }
        EXPECT_EQ(cache.name("192.0.2.2", uid).has_value(), c.learnsTheSecondName) << c.name;
        EXPECT_FALSE(cache.name("192.0.2.2", uid + 1)) << c.name << ": the asking user's name only";
    }
}

TEST(DnsOverTcp, ConnectionsAreBoundedAndEndWithTheResolversFin) {
    HostNameCache cache(std::make_shared<orv::SimulatedTime>());
    auto time = std::make_shared<orv::SimulatedTime>();
    DnsOverTcp streams(cache, {2, 120}, time);
    for (std::uint16_t port = 1; port <= 3; ++port) {
        time->advance(1);
        ask(streams, port);
        streams.add(toResolver(port), false, {1000, true, false, false}, {});
    }
    EXPECT_EQ(streams.connections(), 2u);
    const auto answer = dnsAnswer("one.example.", "192.0.2.9", true, 1);
    EXPECT_EQ(streams.add(toResolver(1), false, {1001, false, false, false}, answer), 0u) << "the quietest went first";
    EXPECT_EQ(streams.add(toResolver(3), false, {1001, false, true, false}, answer), 1u);
    EXPECT_EQ(streams.connections(), 1u);
    time->advance(121);
    streams.add(toResolver(4), true, {7000, true, false, false}, {}, uid);
    EXPECT_EQ(streams.connections(), 1u) << "idle connections are dropped when a new one comes";
}

// A conversation that began before the daemon looked (it was restarted) is
// joined at a segment this machine sent that holds whole questions and
// nothing else, never at one that holds part of one, and its answers are
// followed from the first segment back that begins with one: the rest of
// an answer already under way teaches nothing.
TEST(DnsOverTcp, AConversationBegunBeforeIsJoinedAtItsNextWholeQuestion) {
    HostNameCache cache(std::make_shared<orv::SimulatedTime>());
    DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
    const auto question = dnsQuestion("one.example.", true, 1);
    EXPECT_EQ(streams.add(toResolver(), true, {5000, false, false, false},
                          std::span<const std::uint8_t>(question).first(question.size() - 3), uid),
              0u)
        << "part of a question";
    EXPECT_EQ(streams.connections(), 0u);
    EXPECT_EQ(streams.add(toResolver(), true, {6000, false, false, false}, question, uid), 1u) << "a whole question";
    const auto earlier = dnsAnswer("old.example.", "192.0.2.8", true, 9);
    EXPECT_EQ(streams.add(toResolver(), false, {9000, false, false, false},
                          std::span<const std::uint8_t>(earlier).subspan(5)),
              0u)
        << "the rest of an answer under way";
    EXPECT_FALSE(streams.followsAnswers(toResolver()));
    const auto answer = dnsAnswer("one.example.", "192.0.2.1", true, 1);
    EXPECT_EQ(streams.add(toResolver(), false, {9100, false, false, false}, answer), 1u);
    EXPECT_TRUE(streams.followsAnswers(toResolver()));
    EXPECT_EQ(cache.name("192.0.2.1", uid).value_or(""), "one.example");
}

// A conversation's stream is its own socket's. Between the asking socket's
// questions come segments on the same addresses and ports: another
// socket's SYN, another user's question, this socket's SYN sent again, or
// bytes from before the stream began. The asking socket's next question is
// still filed and its answer names its flow, or, where bytes of the stream
// may have gone by unread, the name counts as possibly lost: never is the
// next question dropped unsaid as bytes already seen.
TEST(DnsOverTcp, OnlyTheAskingSocketsSegmentsMoveItsStream) {
    const auto asked = [] {
        auto bytes = dnsQuestion("one.example.", true, 1);
        const auto second = dnsQuestion("two.example.", true, 2);
        bytes.insert(bytes.end(), second.begin(), second.end());
        return bytes;
    }();
    const std::uint32_t next = 7001 + static_cast<std::uint32_t>(asked.size());
    const auto foreign = dnsQuestion("other.example.", true, 9);
    struct Case {
        const char* what;
        TcpSegment segment;
        std::vector<std::uint8_t> payload;
        std::uint32_t from; // its sender's uid
        bool learnt;        // the next question's answer names the flow
    };
    const Case cases[] = {
        {"another socket's SYN ahead", {next + 5000, true, false, false}, {}, uid, true},
        {"another socket's SYN behind", {next - 400, true, false, false}, {}, uid, true},
        {"this socket's SYN again", {7000, true, false, false}, {}, uid, true},
        {"another user's question at the next byte", {next, false, false, false}, foreign, uid + 1, true},
        {"a segment from before the stream began", {6000, false, false, false}, foreign, uid, false},
        {"a segment beyond the next byte", {next + 100, false, false, false}, foreign, uid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostNameCache cache(std::make_shared<orv::SimulatedTime>());
        DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
        ask(streams);
        streams.add(toResolver(), true, c.segment, c.payload, c.from);
        const auto question = dnsQuestion("three.example.", true, 3);
        streams.add(toResolver(), true, {next, false, false, false}, question, uid);
        streams.add(toResolver(), false, {1000, true, false, false}, {});
        const auto answer = dnsAnswer("three.example.", "192.0.2.3", true, 3);
        streams.add(toResolver(), false, {1001, false, false, false}, answer);
        EXPECT_EQ(cache.name("192.0.2.3", uid).has_value(), c.learnt);
        EXPECT_EQ(cache.waiting(uid) == HostNameCache::Waiting::mayBeLost, !c.learnt)
            << "a name not learnt counts as possibly lost";
        EXPECT_FALSE(cache.name("192.0.2.3", uid + 1)) << "the asking user's name only";
    }
}

// A client that writes a question's length apart from the question sends
// the two in segments of their own: a conversation begun before is joined
// at the length where the next segment holds the whole question, and at
// nothing that only looks like one. Until its questions are followed, its
// answers are not.
TEST(DnsOverTcp, AConversationBegunBeforeIsJoinedAtAQuestionWrittenApartFromItsLength) {
    const auto question = dnsQuestion("one.example.", true, 1);
    const std::vector<std::uint8_t> length(question.begin(), question.begin() + 2);
    const std::vector<std::uint8_t> message(question.begin() + 2, question.end());
    const std::uint32_t after = 6002;
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> segments; // sequence, payload
        bool joined;
    };
    const Case cases[] = {
        {"the length, then the question", {{6000, length}, {after, message}}, true},
        {"the length, an acknowledgement, then the question", {{6000, length}, {after, {}}, {after, message}}, true},
        {"the length, then part of the question",
         {{6000, length}, {after, std::vector<std::uint8_t>(message.begin(), message.end() - 3)}},
         false},
        {"the length, then the question elsewhere in the stream", {{6000, length}, {after + 40, message}}, false},
        {"the question without its length", {{after, message}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostNameCache cache(std::make_shared<orv::SimulatedTime>());
        DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
        for (const auto& [sequence, bytes] : c.segments)
            streams.add(toResolver(), true, {sequence, false, false, false}, bytes, uid);
        const auto answer = dnsAnswer("one.example.", "192.0.2.1", true, 1);
        streams.add(toResolver(), false, {9100, false, false, false}, answer);
        EXPECT_EQ(streams.followsAnswers(toResolver()), c.joined);
        EXPECT_EQ(cache.name("192.0.2.1", uid).has_value(), c.joined);
    }
}

// Before a socket begins its conversation, other sockets may have sent
// from the same port to the same resolver: their SYNs, decided for them,
// left streams of their own there. The SYN that begins the conversation
// (decided for its own socket on a connection that never had a reply)
// drops such a stream, whatever its user and sequence numbers, and the
// conversation's names are learnt. A segment with a route set (a routing
// header, a source route) goes elsewhere than its addresses say: it opens
// no stream at all.
TEST(DnsOverTcp, AConversationBegunOnAPortOtherSocketsUsedBeforeIsItsOwn) {
    struct Case {
        const char* what;
        TcpSegment earlier; // the earlier socket's SYN
        std::uint32_t from;
    };
    const Case cases[] = {
        {"another user's SYN", {9000, true, false, false}, uid + 1},
        {"another socket of the same user, ahead", {9000, true, false, false}, uid},
        {"another socket of the same user, behind", {5000, true, false, false}, uid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostNameCache cache(std::make_shared<orv::SimulatedTime>());
        DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
        streams.add(toResolver(), true, c.earlier, {}, c.from);
        streams.begins(toResolver());
        ask(streams);
        streams.add(toResolver(), false, {1000, true, false, false}, {});
        const auto answer = dnsAnswer("one.example.", "192.0.2.1", true, 1);
        streams.add(toResolver(), false, {1001, false, false, false}, answer);
        EXPECT_EQ(cache.name("192.0.2.1", uid).value_or(""), "one.example");
        EXPECT_NE(cache.waiting(uid), HostNameCache::Waiting::mayBeLost);
    }
    HostNameCache cache(std::make_shared<orv::SimulatedTime>());
    DnsOverTcp streams(cache, {}, std::make_shared<orv::SimulatedTime>());
    TcpSegment routed{9000, true, false, false};
    routed.routed = true;
    streams.add(toResolver(), true, routed, {}, uid + 1);
    routed = {9001, false, false, false};
    routed.routed = true;
    streams.add(toResolver(), true, routed, dnsQuestion("one.example.", true, 1), uid + 1);
    EXPECT_EQ(streams.connections(), 0u);
}
