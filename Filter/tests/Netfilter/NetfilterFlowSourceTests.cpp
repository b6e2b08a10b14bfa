#include "Filter/Netfilter/NetfilterFlowSource.hpp"

#include "NamespaceFixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

namespace {

// Answers by remote port, and remembers what it was handed.
class ScriptedHandler final : public FlowHandler {
public:
    std::map<std::uint16_t, NewFlowVerdict> answers;
    std::function<void(const NewFlow&)> during; // runs inside newFlow()

    NewFlowVerdict newFlow(const NewFlow& flow) override {
        if (during) during(flow);
        std::lock_guard guard(lock_);
        flows_.push_back(flow);
        changed_.notify_all();
        auto answer = answers.find(flow.remote ? flow.remote->port : 0);
        return answer == answers.end() ? NewFlowVerdict::allow() : answer->second;
    }
    bool flowData(const UUID&, bool, std::span<const std::uint8_t>) override { return false; }

    // Waits until `count` flows were handed over.
    std::vector<NewFlow> waitFor(std::size_t count) {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return flows_.size() >= count; });
        return flows_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<NewFlow> flows_;
};

class FlowSourceFixture : public ClientSideTest {
protected:
    void SetUp() override {
        ClientSideTest::SetUp();
        if (IsSkipped()) return;

        NetfilterFlowSource::Options options;
        options.scratch = scratch.path;
        options.attribution.useBpf = false; // the map has its own test; here the scan stands in
        options.attribution.fallback.time = std::chrono::seconds(10);
        options.promptTimeout = [] { return 10.0; };
        options.fallback = [] { return Verdict::deny; };
        options.clock = [this] { return now; };
        source = std::make_unique<NetfilterFlowSource>(options);
        try {
            source->start(handler);
        } catch (const FlowSourceError& error) {
            GTEST_SKIP() << "Skipped: " << error.what();
        }
    }

    void TearDown() override {
        source.reset();
        ClientSideTest::TearDown();
    }

    // Waits until the source holds `count` flows.
    bool holding(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (source->heldFlows() == count) return true;
            ::usleep(10000);
        }
        return false;
    }

    ScriptedHandler handler;
    double now = 1000;
    std::unique_ptr<NetfilterFlowSource> source;
};

std::array<std::uint8_t, 4> v4(const char* text) {
    std::array<std::uint8_t, 4> bytes{};
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

} // namespace

TEST_F(FlowSourceFixture, HandsOverEachNewFlowOnceWithItsProcessAndName) {
    handler.answers[7802] = NewFlowVerdict::deny();
    handler.answers[7804] = NewFlowVerdict::deny();
    source->names().add(v4(NamespacePair::serverAddress4), "Server.Example.", 300);

    struct Case {
        int family;
        int type;
        std::uint16_t port;
        int expected;
    };
    const Case cases[] = {
        {AF_INET, SOCK_STREAM, 7801, 0},
        {AF_INET, SOCK_STREAM, 7802, ECONNREFUSED},
        {AF_INET6, SOCK_DGRAM, 7803, 0},
        {AF_INET6, SOCK_DGRAM, 7804, ECONNREFUSED},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        Fd server = pair->serve(c.family, c.type, c.port);
        Fd client = NamespacePair::open(c.family, c.type, c.port);
        EXPECT_EQ(NamespacePair::outcome(c.type, client.fd, server.fd), c.expected) << c.port;
        if (c.expected == 0) {
            ASSERT_EQ(::send(client.fd, "more", 4, MSG_NOSIGNAL), 4);
        }
        const auto flows = handler.waitFor(++count);
        ASSERT_EQ(flows.size(), count) << c.port;
        const auto& flow = flows.back();
        EXPECT_EQ(flow.protocol, c.type == SOCK_STREAM ? 6 : 17);
        ASSERT_TRUE(flow.remote && flow.local);
        EXPECT_EQ(flow.remote->host, c.family == AF_INET ? NamespacePair::serverAddress4 : NamespacePair::serverAddress6);
        EXPECT_EQ(flow.remote->port, c.port);
        EXPECT_EQ(flow.local->port, localPort(client.fd));
        ASSERT_TRUE(flow.token) << c.port;
        EXPECT_EQ(*flow.token, *AuditToken::of(getpid()));
        EXPECT_EQ(flow.uid, std::optional<uid_t>(geteuid()));
        EXPECT_EQ(flow.remoteHostName, c.family == AF_INET ? std::optional<std::string>("server.example")
                                                            : std::nullopt);
    }
    ::usleep(200000);
    EXPECT_EQ(handler.waitFor(0).size(), count) << "no flow is handed over twice";
}

TEST_F(FlowSourceFixture, APausedFlowCollectsItsPacketsUntilResumed) {
    handler.answers[7811] = NewFlowVerdict::pause();
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, 7811);
    Fd client = NamespacePair::open(AF_INET, SOCK_DGRAM, 7811);
    const auto flows = handler.waitFor(1);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(holding(1));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::send(client.fd, "again", 5, 0), 5);

    // Meanwhile another flow passes.
    Fd otherServer = pair->serve(AF_INET, SOCK_STREAM, 7812);
    Fd other = NamespacePair::open(AF_INET, SOCK_STREAM, 7812);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, other.fd, otherServer.fd), 0);
    EXPECT_FALSE(waitFor(server.fd, POLLIN, 100)) << "nothing of the paused flow arrives before its verdict";
    EXPECT_EQ(handler.waitFor(2).size(), 2u) << "the later datagrams joined the paused flow";

    source->resume(flows.front().id, Verdict::allow);
    int datagrams = 0;
    char buffer[16];
    while (waitFor(server.fd, POLLIN, 1000) && ::recv(server.fd, buffer, sizeof buffer, 0) > 0) ++datagrams;
    EXPECT_EQ(datagrams, 3);
    EXPECT_EQ(source->heldFlows(), 0u);
    EXPECT_EQ(handler.waitFor(0).size(), 2u);
    source->resume(flows.front().id, Verdict::deny); // a second answer is ignored
}

TEST_F(FlowSourceFixture, AHeldFlowIsAnsweredWithTheFallbackOnceItsTimeIsUp) {
    handler.answers[7821] = NewFlowVerdict::pause();
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7821);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7821);
    ASSERT_TRUE(holding(1));
    now += 10 + 4.9; // prompt time-out plus not quite the grace
    source->releaseExpired();
    EXPECT_EQ(source->heldFlows(), 1u);
    now += 0.2;
    source->releaseExpired();
    EXPECT_EQ(source->heldFlows(), 0u);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), ECONNREFUSED);
}

TEST_F(FlowSourceFixture, AResumeDuringNewFlowIsKept) {
    handler.answers[7831] = NewFlowVerdict::pause();
    handler.during = [this](const NewFlow& flow) { source->resume(flow.id, Verdict::allow); };
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7831);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7831);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), 0);
    EXPECT_EQ(source->heldFlows(), 0u);
}

TEST_F(FlowSourceFixture, StopLetsHeldFlowsThroughAndTakesTheRulesOut) {
    handler.answers[7841] = NewFlowVerdict::pause();
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7841);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7841);
    ASSERT_TRUE(holding(1));
    source->stop();
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), 0);
    EXPECT_NE(shell("iptables-save -t filter | grep -q TERVANQUIL"), 0);
    EXPECT_NE(shell("ip6tables-save -t filter | grep -q TERVANQUIL"), 0);
}
