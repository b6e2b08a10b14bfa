#include "Filter/Netfilter/NetfilterFlowSource.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"

#include "DnsWire.hpp"
#include "NamespaceFixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

namespace {

// Every datagram that reaches `server` until a second passes without one.
std::multiset<std::string> datagramsArrived(int server) {
    std::multiset<std::string> arrived;
    char datagram[64];
    while (waitFor(server, POLLIN, 1000)) {
        const ssize_t got = ::recv(server, datagram, sizeof datagram, 0);
        if (got <= 0) break;
        arrived.emplace(datagram, static_cast<std::size_t>(got));
    }
    return arrived;
}

// Answers by remote port, and remembers what it was handed.
class ScriptedHandler final : public FlowHandler {
public:
    std::map<std::uint16_t, NewFlowVerdict> answers;
    std::function<void(const NewFlow&)> during; // runs inside newFlow()
    std::function<void()> afterVerdicts;        // runs inside verdictsSent()

    NewFlowVerdict newFlow(const NewFlow& flow) override {
        if (during) during(flow);
        std::lock_guard guard(lock_);
        flows_.push_back(flow);
        changed_.notify_all();
        auto answer = answers.find(flow.remote ? flow.remote->port : 0);
        return answer == answers.end() ? NewFlowVerdict::allow() : answer->second;
    }
    void verdictsSent() override {
        if (afterVerdicts) afterVerdicts();
    }

    // What changesToWaitOn() gives, and what waited() does.
    int changes = -1;
    std::function<void(bool)> onWaited;
    int changesToWaitOn() override { return changes; }
    void waited(bool changed) override {
        if (onWaited) onWaited(changed);
    }

    // Keeps each direction's payload and refuses a direction once it has
    // been handed this many bytes.
    std::size_t copyLimit = 0;

    bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) override {
        std::lock_guard guard(lock_);
        auto& text = (outbound ? outbound_ : inbound_)[id];
        text.append(bytes.begin(), bytes.end());
        ++chunks_;
        changed_.notify_all();
        return text.size() < copyLimit;
    }

    // Waits until the direction's payload of `id` is at least `size` bytes.
    std::string payload(const UUID& id, bool outbound, std::size_t size) {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return (outbound ? outbound_ : inbound_)[id].size() >= size; });
        return (outbound ? outbound_ : inbound_)[id];
    }
    std::size_t chunks() {
        std::lock_guard guard(lock_);
        return chunks_;
    }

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
    std::map<UUID, std::string> outbound_, inbound_;
    std::size_t chunks_ = 0;
};

void sendAll(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads what the peer sent until `size` bytes have come.
std::string receive(int fd, std::size_t size) {
    std::string text;
    char buffer[512];
    while (text.size() < size && waitFor(fd, POLLIN, 5000)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct RecordingLog final : orv::UnifiedLogger {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool isEnabled(orv::UnifiedLogType) const override { return true; }
    void write(orv::UnifiedLogType, std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
};

class FlowSourceFixture : public ClientSideTest {
protected:
    void SetUp() override {
        ClientSideTest::SetUp();
        if (IsSkipped()) return;

        NetfilterFlowSource::Options options;
        options.attribution.useBpf = false; // the map has its own test; here the scan stands in
        options.attribution.fallback.time = std::chrono::seconds(10);
        options.promptTimeout = [] { return 10.0; };
        options.fallback = [] { return Verdict::deny; };
        options.decisionGeneration = [this] { return generation.load(); };
        options.time = time;
        options.log = log;
        options.tools = tools;
        adjust(options);
        sourceOptions = options;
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

    // What a derived fixture changes in the source's options.
    virtual void adjust(NetfilterFlowSource::Options&) {}

    NetfilterFlowSource::Options sourceOptions;

    // A TCP connection from this side to the server side: the client's and
    // the server's sockets.
    std::pair<Fd, Fd> connected(int family, std::uint16_t port) {
        Fd listener = pair->serve(family, SOCK_STREAM, port);
        Fd client = NamespacePair::open(family, SOCK_STREAM, port);
        EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, listener.fd), 0) << port;
        Fd server(::accept(listener.fd, nullptr, nullptr));
        EXPECT_GE(server.fd, 0) << port;
        return {std::move(client), std::move(server)};
    }

    // A connection allowed with its data wanted that sends "sentinel" after
    // everything a test did before: the source hands over in order, so once
    // its copy is in, nothing sent earlier is still on its way.
    void sentinel(int family, std::uint16_t port) {
        handler.answers[port] = NewFlowVerdict::allow(true);
        auto [client, server] = connected(family, port);
        ASSERT_GE(server.fd, 0);
        sendAll(client.fd, "sentinel");
        EXPECT_EQ(receive(server.fd, 8), "sentinel");
        const auto flows = handler.waitFor(0);
        ASSERT_FALSE(flows.empty());
        ASSERT_EQ(flows.back().remote->port, port);
        EXPECT_EQ(handler.payload(flows.back().id, true, 8), "sentinel");
    }

    // Opens one more UDP flow, to `port`, and returns the flows handed over
    // once it is in (`count` expected): they are handed over in order, so a
    // repeat of an earlier flow would be among them.
    std::vector<NewFlow> flowsUpToALastOne(std::uint16_t port, std::size_t count) {
        Fd server = pair->serve(AF_INET, SOCK_DGRAM, port);
        Fd client = NamespacePair::open(AF_INET, SOCK_DGRAM, port);
        EXPECT_EQ(NamespacePair::outcome(SOCK_DGRAM, client.fd, server.fd), 0);
        auto flows = handler.waitFor(count);
        for (std::size_t more = count + 1; flows.empty() || !flows.back().remote || flows.back().remote->port != port;
             ++more) {
            const auto longer = handler.waitFor(more);
            if (longer.size() == flows.size()) break;
            flows = longer;
        }
        return flows;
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
    std::atomic<std::uint64_t> generation{0}; // what the rules' changes have moved on to
    RuleTools tools;
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(orv::TimeSource::Date{}, 1000);
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::unique_ptr<NetfilterFlowSource> source;
};

std::array<std::uint8_t, 4> v4(const char* text) {
    std::array<std::uint8_t, 4> bytes{};
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

TEST_F(FlowSourceFixture, SaysOnceAtStartHowProcessesAreAttributed) {
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0], source->attribution()->summary());
    EXPECT_NE(log->lines[0].find("The BPF program is turned off"), std::string::npos) << log->lines[0];
}

TEST_F(FlowSourceFixture, HandsOverEachNewFlowOnceWithItsProcessAndName) {
    handler.answers[7802] = NewFlowVerdict::deny();
    handler.answers[7804] = NewFlowVerdict::deny();
    source->names().add(v4(NamespacePair::serverAddress4), "Server.Example.", 300, geteuid());
    // Only a paused flow is held; these are all decided at once.
    std::vector<std::size_t> heldWhileDeciding;
    handler.during = [&](const NewFlow&) { heldWhileDeciding.push_back(source->heldFlows()); };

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
    // A last flow, handed over after any repeat of the earlier ones would be.
    Fd lastServer = pair->serve(AF_INET, SOCK_STREAM, 7805);
    Fd last = NamespacePair::open(AF_INET, SOCK_STREAM, 7805);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, last.fd, lastServer.fd), 0);
    const auto flows = handler.waitFor(count + 1);
    ASSERT_EQ(flows.size(), count + 1) << "no flow is handed over twice";
    EXPECT_EQ(flows.back().remote->port, 7805);
    EXPECT_EQ(heldWhileDeciding, std::vector<std::size_t>(count + 1, 0));
}

TEST_F(FlowSourceFixture, ADeniedUdpFlowsLaterDatagramsAreRefusedInTheKernel) {
    handler.answers[7861] = NewFlowVerdict::deny();
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, 7861);
    // Unconnected, as a sender that ignores the refusals would be.
    Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, 7861);
    // Once the kernel knows the flow as denied, it refuses a datagram in
    // sendto() itself (EPERM).
    auto send = [&] { ::sendto(client.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeOf(AF_INET)); };
    std::promise<void> decided;
    handler.afterVerdicts = [&decided, first = true]() mutable {
        if (std::exchange(first, false)) decided.set_value();
    };
    send();
    ASSERT_EQ(decided.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Well after the verdict: only the kernel can know the flow by now.
    time->advance(10);
    for (int i = 0; i < 10; ++i) send();
    EXPECT_EQ(flowsUpToALastOne(7862, 2).size(), 2u) << "the denied flow was asked about once";
    char byte;
    EXPECT_LT(::recv(server.fd, &byte, 1, MSG_DONTWAIT), 0) << "nothing of the denied flow arrived";
}

// Flows that wait while another is decided are read together, and their
// verdicts go to the kernel together: each refused flow is still known to
// the kernel as refused.
TEST_F(FlowSourceFixture, DeniedUdpFlowsReadTogetherAreEachRefusedInTheKernel) {
    const std::uint16_t refusedPorts[] = {7892, 7893, 7894};
    for (const auto port : refusedPorts) handler.answers[port] = NewFlowVerdict::deny();
    Fd gateServer = pair->serve(AF_INET, SOCK_DGRAM, 7891);
    std::vector<Fd> servers;
    for (const auto port : refusedPorts) servers.push_back(pair->serve(AF_INET, SOCK_DGRAM, port));
    std::promise<void> deciding, queued;
    auto allQueued = queued.get_future().share();
    handler.during = [&deciding, allQueued, first = true](const NewFlow& flow) mutable {
        if (flow.remote && flow.remote->port == 7891 && std::exchange(first, false)) {
            deciding.set_value();
            allQueued.wait();
        }
    };
    Fd gate = NamespacePair::open(AF_INET, SOCK_DGRAM, 7891);
    const bool decidingNow = deciding.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unconnected, as a sender that ignores the refusals would be; each
    // datagram is in the queue once sendto() returns.
    Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto send = [&](std::uint16_t port) {
        const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, port);
        ::sendto(client.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeOf(AF_INET));
    };
    for (const auto port : refusedPorts) send(port);
    queued.set_value();
    ASSERT_TRUE(decidingNow);
    ASSERT_EQ(handler.waitFor(4).size(), 4u);

    // Well after the verdicts: only the kernel can know the flows by now.
    time->advance(10);
    for (int i = 0; i < 5; ++i)
        for (const auto port : refusedPorts) send(port);
    EXPECT_EQ(flowsUpToALastOne(7895, 5).size(), 5u) << "each refused flow was asked about once";
    char byte;
    for (const auto& server : servers)
        EXPECT_LT(::recv(server.fd, &byte, 1, MSG_DONTWAIT), 0) << "nothing of a refused flow arrived";
}

TEST_F(FlowSourceFixture, DatagramsQueuedBeforeTheirFlowsVerdictShareIt) {
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, 7871);
    Fd client = NamespacePair::open(AF_INET, SOCK_DGRAM, 7871);
    // The flow is being decided while the application sends on: its next
    // datagrams are queued before the verdict can reach the kernel.
    std::promise<void> deciding, sent;
    auto burstSent = sent.get_future().share();
    handler.during = [&deciding, burstSent, first = true](const NewFlow& flow) mutable {
        if (flow.remote && flow.remote->port == 7871 && std::exchange(first, false)) {
            deciding.set_value();
            burstSent.wait();
        }
    };
    const bool decidingNow = deciding.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    int more = 0;
    for (int i = 0; i < 10; ++i) more += ::send(client.fd, "more", 4, 0) == 4;
    sent.set_value();
    ASSERT_TRUE(decidingNow);
    ASSERT_EQ(more, 10);

    std::size_t arrived = 0;
    char datagram[16];
    while (arrived < 11 && waitFor(server.fd, POLLIN, 5000) && ::recv(server.fd, datagram, sizeof datagram, 0) > 0)
        ++arrived;
    EXPECT_EQ(arrived, 11u) << "each datagram passes with the flow's verdict";
    EXPECT_EQ(flowsUpToALastOne(7872, 2).size(), 2u) << "one flow, decided once";
}

// The rules change while the flow is decided: its verdict may be of the
// rules before, so the datagrams queued meanwhile are decided again, once.
TEST_F(FlowSourceFixture, AVerdictIsNotReusedOnceTheRulesChanged) {
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, 7873);
    Fd client = NamespacePair::open(AF_INET, SOCK_DGRAM, 7873);
    std::promise<void> deciding, sent;
    auto burstSent = sent.get_future().share();
    handler.during = [&, burstSent, first = true](const NewFlow& flow) mutable {
        if (flow.remote && flow.remote->port == 7873 && std::exchange(first, false)) {
            deciding.set_value();
            burstSent.wait();
            ++generation;
        }
    };
    const bool decidingNow = deciding.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    int more = 0;
    for (int i = 0; i < 10; ++i) more += ::send(client.fd, "more", 4, 0) == 4;
    sent.set_value();
    ASSERT_TRUE(decidingNow);
    ASSERT_EQ(more, 10);

    std::size_t arrived = 0;
    char datagram[16];
    while (arrived < 11 && waitFor(server.fd, POLLIN, 5000) && ::recv(server.fd, datagram, sizeof datagram, 0) > 0)
        ++arrived;
    EXPECT_EQ(arrived, 11u);
    const auto flows = flowsUpToALastOne(7874, 3);
    ASSERT_EQ(flows.size(), 3u) << "decided before and after the change, then the last flow";
    EXPECT_EQ(flows[1].remote->port, 7873);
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
    time->advance(10 + 4.9); // prompt time-out plus not quite the grace
    source->releaseExpired();
    EXPECT_EQ(source->heldFlows(), 1u);
    time->advance(0.2);
    source->releaseExpired();
    EXPECT_EQ(source->heldFlows(), 0u);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), ECONNREFUSED);
}

// One person's own uid and subordinate uids share one share of the flows
// waiting for an answer; another user's flows are held beside them.
class HeldShareFixture : public FlowSourceFixture {
protected:
    void adjust(NetfilterFlowSource::Options& options) override {
        options.heldFlowsPerUser = 2;
        options.subuid = scratch.path / "subuid";
        options.users = scratch.path / "passwd";
        std::ofstream(options.subuid) << "someone:200000:65536\n";
        std::ofstream(options.users) << "root:x:0:0::/root:/bin/sh\nsomeone:x:1000:1000::/:/bin/sh\n";
    }

    // A datagram to `port` from a socket of `uid`'s.
    static Fd sendAs(uid_t uid, std::uint16_t port) {
        ::setfsuid(uid);
        Fd socket = NamespacePair::open(AF_INET, SOCK_DGRAM, port);
        ::setfsuid(0);
        return socket;
    }
};

TEST_F(HeldShareFixture, AnOwnersOwnAndSubordinateUidsHoldOneShareOfWaitingFlows) {
    struct Case {
        uid_t uid;
        std::uint16_t port;
        bool held;
    };
    std::vector<Fd> sockets;
    std::size_t held = 0;
    for (const Case c : {Case{1000, 7851, true}, Case{200001, 7852, true}, Case{265535, 7853, false},
                         Case{1000, 7854, false}, Case{1001, 7855, true}}) {
        SCOPED_TRACE(c.uid);
        handler.answers[c.port] = NewFlowVerdict::pause();
        const auto dropped = source->flowsOverHeldShare();
        sockets.push_back(sendAs(c.uid, c.port));
        if (c.held) {
            EXPECT_TRUE(holding(++held));
        } else {
            for (int i = 0; i < 500 && source->flowsOverHeldShare() == dropped; ++i) ::usleep(10000);
            EXPECT_EQ(source->flowsOverHeldShare(), dropped + 1);
            EXPECT_EQ(source->heldFlows(), held);
        }
    }
}

TEST_F(FlowSourceFixture, AResumeRightAfterTheVerdictsFindsThePausedFlowHeld) {
    handler.answers[7831] = NewFlowVerdict::pause();
    std::optional<UUID> paused;
    handler.during = [&](const NewFlow& flow) { paused = flow.id; };
    handler.afterVerdicts = [&] {
        if (paused) source->resume(*std::exchange(paused, std::nullopt), Verdict::allow);
    };
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7831);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7831);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), 0);
    EXPECT_EQ(source->heldFlows(), 0u);
}

TEST_F(FlowSourceFixture, StopAnswersHeldFlowsWithTheFallbackAndTakesTheRulesOut) {
    handler.answers[7841] = NewFlowVerdict::pause();
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7841);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7841);
    ASSERT_TRUE(holding(1));
    source->stop();
    // The fallback (deny here) as the daemon books it, not a pass.
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), ECONNREFUSED);
    EXPECT_NE(shell("iptables-save -t filter | grep -q TERVANQUIL"), 0);
    EXPECT_NE(shell("ip6tables-save -t filter | grep -q TERVANQUIL"), 0);
}

// What a save tool prints for the filter table of this namespace.
std::string savedRules(const std::string& tool) {
    std::string text;
    if (FILE* pipe = ::popen((tool + " -t filter 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

TEST_F(FlowSourceFixture, AFlowMadeBetweenInstallAndStartWaitsForTheReader) {
    source.reset();
    auto early = std::make_unique<NetfilterFlowSource>(sourceOptions);
    early->install();
    EXPECT_TRUE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-save")));
    handler.answers[7851] = NewFlowVerdict::deny();
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7851);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7851);
    // Not through unseen: it waits in the queue, and the reader decides it.
    EXPECT_FALSE(waitFor(client.fd, POLLOUT, 300));
    early->start(handler);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), ECONNREFUSED);
    ASSERT_EQ(handler.waitFor(1).size(), 1u);
    early.reset();

    // Installed and never read (a start that failed in between): the rules
    // come out all the same.
    auto unread = std::make_unique<NetfilterFlowSource>(sourceOptions);
    unread->install();
    unread.reset();
    EXPECT_FALSE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-save")));
    EXPECT_FALSE(NetfilterRules::installed(RuleLayout{}, savedRules("ip6tables-save")));
}

TEST_F(FlowSourceFixture, RulesFlushedByAnotherProgramAreInstalledAgain) {
    EXPECT_EQ(source->reinstallIfRemoved(), std::nullopt) << "nothing to do while the rules are in";

    // An administrator's tool empties the IPv4 table: no flow is seen.
    ASSERT_EQ(shell("iptables -t filter -F"), 0);
    ASSERT_FALSE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-save")));
    {
        Fd server = pair->serve(AF_INET, SOCK_STREAM, 7821);
        Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7821);
        EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), 0);
    }
    EXPECT_TRUE(handler.waitFor(0).empty());

    const auto done = source->reinstallIfRemoved();
    ASSERT_TRUE(done);
    EXPECT_NE(done->find("installed again"), std::string::npos) << *done;
    EXPECT_TRUE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-save")));
    EXPECT_TRUE(NetfilterRules::installed(RuleLayout{}, savedRules("ip6tables-save")));
    EXPECT_EQ(source->reinstallIfRemoved(), std::nullopt);

    // Flows are handed over again.
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7822);
    Fd client = NamespacePair::open(AF_INET, SOCK_STREAM, 7822);
    EXPECT_EQ(NamespacePair::outcome(SOCK_STREAM, client.fd, server.fd), 0);
    const auto flows = handler.waitFor(1);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].remote);
    EXPECT_EQ(flows[0].remote->port, 7822);

    // Once stopped, the source puts nothing back.
    source->stop();
    EXPECT_EQ(source->reinstallIfRemoved(), std::nullopt);
    EXPECT_FALSE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-save")));
}

// iptables-legacy keeps its rules outside nftables and tells of no change.
class LegacyRulesFixture : public FlowSourceFixture {
protected:
    void SetUp() override {
        tools = {"/usr/sbin/iptables-legacy-save", "/usr/sbin/iptables-legacy-restore",
                 "/usr/sbin/ip6tables-legacy-save", "/usr/sbin/ip6tables-legacy-restore"};
        for (const auto& tool : {tools.save4, tools.restore4, tools.save6, tools.restore6})
            if (!std::filesystem::exists(tool)) GTEST_SKIP() << "Skipped: " << tool << " is not installed";
        FlowSourceFixture::SetUp();
    }
};

TEST_F(LegacyRulesFixture, RulesThatTellOfNoChangeAreCheckedOnceAMinuteAndSaySo) {
    // The start leaves reading the rules back to the upkeep's first pass.
    EXPECT_EQ(source->reinstallIfRemoved(), std::nullopt);
    {
        std::lock_guard lock(log->mutex);
        const auto said = std::find_if(log->lines.begin(), log->lines.end(),
                                       [](const std::string& line) { return line.find("once a minute") != std::string::npos; });
        EXPECT_NE(said, log->lines.end()) << "the administrator learns why removed rules come back later";
    }
    ASSERT_EQ(shell("iptables-legacy -t filter -F OUTPUT"), 0);
    time->advance(59);
    EXPECT_EQ(source->reinstallIfRemoved(), std::nullopt) << "not read again within the minute";
    time->advance(1);
    const auto done = source->reinstallIfRemoved();
    ASSERT_TRUE(done);
    EXPECT_TRUE(NetfilterRules::installed(RuleLayout{}, savedRules("iptables-legacy-save")));
}

TEST_F(FlowSourceFixture, AnInspectedFlowsPayloadArrivesEachWayUntilRefused) {
    if (!source->captureProblem().empty()) GTEST_SKIP() << "Skipped: " << source->captureProblem();
    handler.answers[7851] = NewFlowVerdict::allow(true);
    handler.copyLimit = 8;
    auto [client, server] = connected(AF_INET, 7851);
    ASSERT_GE(server.fd, 0);
    const UUID id = handler.waitFor(1).front().id;

    // Each direction on its own: the first chunk is wanted, the second
    // reaches the limit and is refused, the third is not copied.
    sendAll(client.fd, "hello");
    EXPECT_EQ(receive(server.fd, 5), "hello");
    EXPECT_EQ(handler.payload(id, true, 5), "hello");
    sendAll(server.fd, "answer");
    EXPECT_EQ(receive(client.fd, 6), "answer");
    EXPECT_EQ(handler.payload(id, false, 6), "answer");

    sendAll(client.fd, "world!");
    EXPECT_EQ(receive(server.fd, 6), "world!");
    EXPECT_EQ(handler.payload(id, true, 11), "helloworld!");
    sendAll(client.fd, "unseen");
    EXPECT_EQ(receive(server.fd, 6), "unseen") << "a refused direction still flows";
    sendAll(server.fd, " again");
    EXPECT_EQ(receive(client.fd, 6), " again");
    EXPECT_EQ(handler.payload(id, false, 12), "answer again") << "the other direction is still copied";

    sendAll(server.fd, "unseen");
    EXPECT_EQ(receive(client.fd, 6), "unseen");
    const std::size_t chunks = handler.chunks();
    sendAll(client.fd, "late");
    sendAll(server.fd, "late");
    EXPECT_EQ(receive(server.fd, 4), "late");
    EXPECT_EQ(receive(client.fd, 4), "late");
    sentinel(AF_INET, 7853);
    EXPECT_EQ(handler.chunks(), chunks + 1) << "nothing more is handed over after both directions said no";
    EXPECT_EQ(handler.payload(id, true, 0), "helloworld!");
    EXPECT_EQ(handler.payload(id, false, 0), "answer again");
}

TEST_F(FlowSourceFixture, AFlowAllowedWithoutInspectionIsNotCopied) {
    handler.answers[7852] = NewFlowVerdict::allow(false);
    handler.copyLimit = 1000;
    auto [client, server] = connected(AF_INET6, 7852);
    ASSERT_GE(server.fd, 0);
    sendAll(client.fd, "quiet");
    EXPECT_EQ(receive(server.fd, 5), "quiet");
    sentinel(AF_INET6, 7854);
    EXPECT_EQ(handler.chunks(), 1u) << "only the sentinel's data was handed over";
}

// A handler with changes of its own to wait on: an event counter here.
class HandlerChangesFixture : public FlowSourceFixture {
protected:
    void adjust(NetfilterFlowSource::Options&) override {
        handler.changes = changed.fd;
        handler.onWaited = [this](bool told) {
            std::uint64_t count;
            if (told) (void)!::read(changed.fd, &count, sizeof count);
            std::lock_guard guard(lock);
            seen.push_back(told ? "changed" : "nothing");
        };
        handler.during = [this](const NewFlow& flow) {
            std::lock_guard guard(lock);
            seen.push_back("flow " + std::to_string(flow.remote ? flow.remote->port : 0));
        };
    }

    Fd changed{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex lock;
    std::vector<std::string> seen;
};

// The reader waits on the handler's changes beside its queues: a change
// made before a flow is told (waited(true)) before that flow is handed
// over, once; a wait that finds none says so.
TEST_F(HandlerChangesFixture, AChangeMadeBeforeAFlowIsToldBeforeTheFlowIsHandedOver) {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(changed.fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    const auto first = connected(AF_INET, 7871);
    handler.waitFor(1);
    const auto second = connected(AF_INET, 7872);
    handler.waitFor(2);
    std::lock_guard guard(lock);
    std::string told;
    for (const auto& what : seen) told += what + "; ";
    const auto at = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) - seen.begin(); };
    ASSERT_LT(at("flow 7872"), static_cast<long>(seen.size())) << told;
    EXPECT_LT(at("changed"), at("flow 7871")) << told;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "changed"), 1) << told;
    EXPECT_EQ(seen[static_cast<std::size_t>(at("flow 7872") - 1)], "nothing") << told;
}

TEST_F(FlowSourceFixture, ADnsAnswerOverTcpReachesTheNameCacheBeforeTheApplication) {
    auto [client, resolver] = connected(AF_INET, 53);
    ASSERT_GE(resolver.fd, 0);
    const auto question = dnsQuestion("www.example.com.", true);
    sendAll(client.fd, std::string(question.begin(), question.end()));
    EXPECT_EQ(receive(resolver.fd, question.size()).size(), question.size());

    const auto answer = dnsAnswer("www.example.com.", "192.0.2.80", true);
    ASSERT_EQ(::send(resolver.fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(receive(client.fd, answer.size()).size(), answer.size());
    EXPECT_EQ(source->names().name("192.0.2.80", geteuid()).value_or(""), "www.example.com");
}

// The source with its BPF program, so with the firewall's record of which
// socket sent each queued datagram (skipped where they cannot be had).
class SenderRecordFixture : public FlowSourceFixture {
protected:
    void adjust(NetfilterFlowSource::Options& options) override {
        options.attribution.useBpf = true;
        options.beforeHeldVerdicts = [this] {
            if (beforeHeldVerdicts) beforeHeldVerdicts();
        };
        // On the reader's thread, while the test's may set it.
        options.beforeBatchFiling = [this] {
            std::function<void()> now;
            {
                std::lock_guard guard(seamLock);
                now = beforeBatchFiling;
            }
            if (now) now();
        };
    }

    // What a test does as a held flow's verdicts are about to go out.
    std::function<void()> beforeHeldVerdicts;
    // What a test does as a socket is about to be filed once its batch's
    // verdicts are out (set through setBeforeBatchFiling).
    void setBeforeBatchFiling(std::function<void()> seam) {
        std::lock_guard guard(seamLock);
        beforeBatchFiling = std::move(seam);
    }
    std::mutex seamLock;
    std::function<void()> beforeBatchFiling;

    void SetUp() override {
        FlowSourceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!source->attribution()->usesBpf())
            GTEST_SKIP() << "Skipped: no BPF program: " << source->attribution()->degraded();
        if (!source->attribution()->senderRecord())
            GTEST_SKIP() << "Skipped: the record of senders cannot be pinned: " << source->attribution()->pinProblem();
    }

    // An unconnected UDP socket on the client's port `from`, which other
    // sockets may share (SO_REUSEPORT).
    static Fd sharing(int family, std::uint16_t from) {
        Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        const auto local = socketAddress(
            family, family == AF_INET ? NamespacePair::clientAddress4 : NamespacePair::clientAddress6, from);
        EXPECT_EQ(::bind(fd.fd, reinterpret_cast<const sockaddr*>(&local), sizeOf(family)), 0) << from;
        return fd;
    }

    static void sendTo(int family, const Fd& fd, std::uint16_t port, std::string_view text) {
        const auto target = socketAddress(
            family, family == AF_INET ? NamespacePair::serverAddress4 : NamespacePair::serverAddress6, port);
        ASSERT_EQ(::sendto(fd.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                           sizeOf(family)),
                  static_cast<ssize_t>(text.size()));
    }
};

// Another process's socket shares the port and is connected to the server:
// the addresses and ports lead to it (a connected socket wins the kernel's
// lookup), but it never sends. The datagram is the program's whose socket
// sent it.
TEST_F(SenderRecordFixture, ADatagramIsTheProgramsWhoseSocketSentIt) {
    constexpr std::uint16_t port = 7871, from = 47871;
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, port);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const auto local = socketAddress(AF_INET, NamespacePair::clientAddress4, from);
    const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, port);
    // The holder connects in a process of its own, so its socket is filed as
    // that process's (only system calls after fork()).
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        const bool holding = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
                             ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeOf(AF_INET)) == 0 &&
                             ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeOf(AF_INET)) == 0;
        const char said = holding ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    const bool holding = waitFor(ready[0], POLLIN, 5000) && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
    Fd sender = sharing(AF_INET, from);
    if (holding) sendTo(AF_INET, sender, port, "mine");
    const auto flows = handler.waitFor(1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(holding) << "the holder could not take the port";
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].token);
    EXPECT_EQ(flows[0].token->pid(), getpid()) << "not the holder's (" << holder << ")";
}

// Two sockets on one shared port send the very same datagram (same server,
// same bytes: over IPv6, which has no identification field to tell them
// apart) before the daemon reads either: nobody can tell which socket
// sent which, so neither is decided as the other's, nor as nobody's. Both
// are dropped undecided; what the programs send again is decided as it
// comes.
TEST_F(SenderRecordFixture, TheSameDatagramFromTwoSocketsIsDroppedUndecided) {
    constexpr std::uint16_t port = 7882, from = 47882;
    Fd gateServer = pair->serve(AF_INET, SOCK_DGRAM, 7881);
    Fd server = pair->serve(AF_INET6, SOCK_DGRAM, port);
    // The reader waits inside the handler for the first flow while both
    // datagrams go into the queue.
    std::promise<void> deciding, queued;
    auto allQueued = queued.get_future().share();
    handler.during = [&deciding, allQueued, first = true](const NewFlow& flow) mutable {
        if (flow.remote && flow.remote->port == 7881 && std::exchange(first, false)) {
            deciding.set_value();
            allQueued.wait_for(std::chrono::seconds(10));
        }
    };
    Fd gate = NamespacePair::open(AF_INET, SOCK_DGRAM, 7881);
    const bool decidingNow = deciding.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    Fd one = sharing(AF_INET6, from), two = sharing(AF_INET6, from);
    sendTo(AF_INET6, one, port, "twin");
    sendTo(AF_INET6, two, port, "twin");
    queued.set_value();
    ASSERT_TRUE(decidingNow);

    // A last flow, handed over after the twins would be.
    for (const auto& flow : flowsUpToALastOne(7883, 2))
        EXPECT_NE(flow.remote->port, port) << "handed over without a program of its own";
    char byte;
    EXPECT_LT(::recv(server.fd, &byte, 1, MSG_DONTWAIT), 0) << "neither datagram arrived";
}

// A socket's datagram settles the flow's further datagrams from that socket
// in the kernel only once its verdict is in the connection mark. Until then
// the mark holds the verdict the flow's earlier socket got, and a datagram
// let go by it would pass (or be refused) on another program's verdict:
// here the second socket's verdict waits in a batch while the handler is
// busy with the next flow, and its next datagram is decided by the daemon.
TEST_F(SenderRecordFixture, ADatagramIsSettledByItsOwnSocketsVerdictNotTheOneBefore) {
    constexpr std::uint16_t port = 7901, gatePort = 7902, busyPort = 7903, from = 47901;
    Fd server = pair->serve(AF_INET, SOCK_DGRAM, port);
    Fd gateServer = pair->serve(AF_INET, SOCK_DGRAM, gatePort);
    Fd busyServer = pair->serve(AF_INET, SOCK_DGRAM, busyPort);
    // The first socket's flow is refused, the second's allowed.
    handler.answers[port] = NewFlowVerdict::deny();
    std::promise<void> gateHeld, busyHeld, sent, secondSent;
    auto allSent = sent.get_future().share();
    auto secondDone = secondSent.get_future().share();
    handler.during = [&, allSent, secondDone](const NewFlow& flow) {
        if (!flow.remote) return;
        if (flow.remote->port == gatePort) {
            gateHeld.set_value();
            allSent.wait_for(std::chrono::seconds(10));
        } else if (flow.remote->port == busyPort) {
            busyHeld.set_value();
            secondDone.wait_for(std::chrono::seconds(10));
        }
    };
    Fd first = sharing(AF_INET, from);
    sendTo(AF_INET, first, port, "first");
    ASSERT_EQ(handler.waitFor(1).size(), 1u);
    handler.answers[port] = NewFlowVerdict::allow(false);

    // The reader waits in the gate's flow while the second socket's first
    // datagram and another flow go into the queue: both are read together.
    Fd gate = NamespacePair::open(AF_INET, SOCK_DGRAM, gatePort);
    ASSERT_EQ(gateHeld.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Fd second = sharing(AF_INET, from);
    sendTo(AF_INET, second, port, "second");
    Fd busy = NamespacePair::open(AF_INET, SOCK_DGRAM, busyPort);
    sent.set_value();
    const bool busyNow = busyHeld.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The second socket's verdict is given, not yet out.
    const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, port);
    const ssize_t again =
        ::sendto(second.fd, "again", 5, 0, reinterpret_cast<const sockaddr*>(&target), sizeOf(AF_INET));
    const int error = errno;
    secondSent.set_value();
    ASSERT_TRUE(busyNow);
    EXPECT_EQ(again, 5) << "refused on the first socket's verdict: " << std::strerror(error);

    std::vector<std::string> arrived;
    char datagram[64];
    while (arrived.size() < 2 && waitFor(server.fd, POLLIN, 5000)) {
        const ssize_t got = ::recv(server.fd, datagram, sizeof datagram, 0);
        if (got <= 0) break;
        arrived.emplace_back(datagram, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"second", "again"}));
}

// A flow waits for the user's answer on the addresses and ports of another
// socket's flow, whose filing is forgotten meanwhile (a full table, a
// restart) while its connection mark keeps that socket's verdict. The
// waiting socket goes on sending; the datagram it sends just as its own
// verdict goes out meets neither the other socket's verdict nor its own
// before that is in the mark: the daemon decides it. Denied, it never
// passes on the other socket's allow; allowed, it is not refused on the
// other socket's denial.
TEST_F(SenderRecordFixture, ADatagramSentAsAWaitingFlowsAnswerGoesIsNotSettledByAnotherSocketsVerdict) {
    struct Case {
        std::uint16_t port, from;
        NewFlowVerdict other;
        Verdict answer;
    };
    const Case cases[] = {
        {7911, 47911, NewFlowVerdict::allow(false), Verdict::deny},
        {7912, 47912, NewFlowVerdict::deny(), Verdict::allow},
    };
    std::size_t handed = 0;
    for (const auto& c : cases) {
        const bool allowed = c.answer == Verdict::allow;
        SCOPED_TRACE(allowed ? "answered allow after another socket's denial"
                             : "answered deny after another socket's allow");
        Fd server = pair->serve(AF_INET, SOCK_DGRAM, c.port);
        handler.answers[c.port] = c.other;
        Fd other = sharing(AF_INET, c.from);
        sendTo(AF_INET, other, c.port, "other");
        ASSERT_EQ(handler.waitFor(++handed).size(), handed);

        handler.answers[c.port] = NewFlowVerdict::pause();
        Fd waiting = sharing(AF_INET, c.from);
        sendTo(AF_INET, waiting, c.port, "asked");
        const auto flows = handler.waitFor(++handed);
        ASSERT_EQ(flows.size(), handed);
        ASSERT_TRUE(holding(1));
        FlowTuple tuple{.family = AF_INET, .protocol = IPPROTO_UDP, .localPort = c.from, .remotePort = c.port};
        const auto local = v4(NamespacePair::clientAddress4), remote = v4(NamespacePair::serverAddress4);
        std::copy(local.begin(), local.end(), tuple.local.begin());
        std::copy(remote.begin(), remote.end(), tuple.remote.begin());
        source->attribution()->decidedUdp(tuple, 0);

        const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, c.port);
        ssize_t during = -1;
        int error = 0;
        beforeHeldVerdicts = [&] {
            during = ::sendto(waiting.fd, "during", 6, 0, reinterpret_cast<const sockaddr*>(&target), sizeOf(AF_INET));
            error = errno;
        };
        source->resume(flows.back().id, c.answer);
        beforeHeldVerdicts = nullptr;
        EXPECT_EQ(source->heldFlows(), 0u);
        if (allowed) {
            EXPECT_EQ(during, 6) << "refused on the other socket's denial: " << std::strerror(error);
        }

        // What arrived of the other socket's and of the waiting one's.
        const std::multiset<std::string> arrived = datagramsArrived(server.fd);
        const std::multiset<std::string> expected =
            allowed ? std::multiset<std::string>{"asked", "during"} : std::multiset<std::string>{"other"};
        EXPECT_EQ(arrived, expected);
    }
}

// A batch's verdicts go out together and its sockets are filed for their
// flows after them. The flow's mark then holds the batch's last verdict on
// it: only that verdict's socket may be filed under it, and none where an
// answer settled on the flow meanwhile put its own verdict there. A socket
// denied in the batch that sends as the filings are made has its datagrams
// decided again, never let go by another socket's allow: by the allowed
// socket's in the same batch, or by the allow a waiting flow was answered
// with just then.
TEST_F(SenderRecordFixture, ADatagramSentAsABatchIsFiledIsNotLetGoByAnotherSocketsAllow) {
    struct Case {
        const char* what;
        std::uint16_t port, from;
        bool answered; // a flow waiting on the same addresses and ports is answered as the filings are made
    };
    const Case cases[] = {
        {"denied, then another socket allowed, in one batch", 7921, 47921, false},
        {"denied in a batch as a waiting flow is allowed", 7922, 47922, true},
    };
    constexpr std::uint16_t gatePort = 7925, otherPort = 7926, otherFrom = 47926;
    Fd gateServer = pair->serve(AF_INET, SOCK_DGRAM, gatePort);
    Fd otherServer = pair->serve(AF_INET, SOCK_DGRAM, otherPort);
    const auto target = [](std::uint16_t port) { return socketAddress(AF_INET, NamespacePair::serverAddress4, port); };
    // A flow of its own with a verdict, for a second socket of it to be
    // filed after the batch's other socket.
    Fd otherFirst = sharing(AF_INET, otherFrom);
    sendTo(AF_INET, otherFirst, otherPort, "other");
    std::size_t handed = 1;
    ASSERT_EQ(handler.waitFor(handed).size(), handed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd server = pair->serve(AF_INET, SOCK_DGRAM, c.port);
        // The flow's first socket is allowed, and filed: the flow's mark
        // holds a verdict from here on.
        handler.answers[c.port] = NewFlowVerdict::allow(false);
        Fd first = sharing(AF_INET, c.from);
        sendTo(AF_INET, first, c.port, "first");
        ASSERT_EQ(handler.waitFor(++handed).size(), handed);
        Fd waiting;
        std::optional<UUID> waitingFlow;
        if (c.answered) {
            handler.answers[c.port] = NewFlowVerdict::pause();
            waiting = sharing(AF_INET, c.from);
            sendTo(AF_INET, waiting, c.port, "asked");
            const auto flows = handler.waitFor(++handed);
            ASSERT_EQ(flows.size(), handed);
            ASSERT_TRUE(holding(1));
            waitingFlow = flows.back().id;
        }

        // The reader waits in the gate's flow while the denied socket's
        // datagram and another go into the queue: both are read in one
        // batch. Without a waiting flow, the other is a third socket's on
        // the same flow, allowed after the denial.
        handler.answers[c.port] = NewFlowVerdict::deny();
        std::promise<void> gateHeld, sent;
        auto allSent = sent.get_future().share();
        int onFlow = 0;
        handler.during = [&, allSent](const NewFlow& flow) {
            if (!flow.remote) return;
            if (flow.remote->port == gatePort) {
                gateHeld.set_value();
                allSent.wait_for(std::chrono::seconds(10));
            } else if (flow.remote->port == c.port) {
                handler.answers[c.port] =
                    ++onFlow == 2 && !c.answered ? NewFlowVerdict::allow(false) : NewFlowVerdict::deny();
            }
        };
        Fd denied = sharing(AF_INET, c.from), allowed;
        int sentAsFiled = 0, sentAsFiledError = 0;
        bool answeredThen = false;
        setBeforeBatchFiling([&] {
            if (waitingFlow && !answeredThen) {
                answeredThen = true;
                source->resume(*waitingFlow, Verdict::allow);
            }
            const auto to = target(c.port);
            const std::string text = "sent as filed " + std::to_string(++sentAsFiled);
            if (::sendto(denied.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeOf(AF_INET)) < 0)
                sentAsFiledError = errno;
        });
        Fd gate = NamespacePair::open(AF_INET, SOCK_DGRAM, gatePort);
        ASSERT_EQ(gateHeld.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        sendTo(AF_INET, denied, c.port, "denied");
        if (c.answered) {
            allowed = sharing(AF_INET, otherFrom);
            sendTo(AF_INET, allowed, otherPort, "other again");
        } else {
            allowed = sharing(AF_INET, c.from);
            sendTo(AF_INET, allowed, c.port, "allowed");
        }
        sent.set_value();
        // The gate's, the batch's two, and what the denied socket sent as
        // the filings were made.
        handed += 3;
        const auto flows = handler.waitFor(handed + 1);
        ASSERT_GE(flows.size(), handed);
        handler.during = nullptr;
        setBeforeBatchFiling(nullptr);
        EXPECT_GE(sentAsFiled, 1) << "the batch's sockets were filed after its verdicts";
        EXPECT_EQ(sentAsFiledError, 0) << std::strerror(sentAsFiledError);
        if (c.answered) {
            EXPECT_EQ(source->heldFlows(), 0u);
        }

        const std::multiset<std::string> arrived = datagramsArrived(server.fd);
        const std::multiset<std::string> expected = c.answered ? std::multiset<std::string>{"first", "asked"}
                                                                : std::multiset<std::string>{"first", "allowed"};
        EXPECT_EQ(arrived, expected);
        handed = handler.waitFor(0).size();
    }
}

} // namespace
