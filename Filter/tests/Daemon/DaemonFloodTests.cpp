// One user's flood of new flows beside another user's connections, against
// the running daemon: the other user's connections are still decided in
// time, and every flow the daemon decided is booked, in a record of its own
// or in a counted one. Needs root; skipped with the reason otherwise.

#include "DaemonHarness.hpp"

#include "Filter/Netfilter/NetfilterRules.hpp"


#include <gtest/gtest.h>

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <thread>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t flooder = 65534;
constexpr std::uint32_t otherUser = 1000;
constexpr std::uint16_t allowedTcp = 7490;
constexpr std::uint16_t deniedUdp = 7491;
constexpr std::uint16_t floodPorts = 8000;

// What the other user's program came to.
struct ProbeRun {
    std::string outcome;
    std::string output;
};

// The address the flood and the other user's connections go to, of either
// family, and what the flood sends.
struct Flood {
    const char* name;
    const char* address;
    int type; // SOCK_DGRAM: datagrams; SOCK_STREAM: connections
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class DaemonFloodBase : public ::testing::Test {
protected:
    void SetUp() override {
        if (probeExecutable().empty() || serverExecutable().empty()) GTEST_SKIP() << "Skipped: the test programs are not built";
        if (filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "Skipped: /usr/bin/setpriv is not installed";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        server = std::make_unique<Child>(pair->server().name(),
                                         std::vector<std::string>{serverExecutable().string(), "--port",
                                                                  std::to_string(allowedTcp), "--port",
                                                                  std::to_string(deniedUdp)},
                                         scratch.path / "server.log");
        ASSERT_TRUE(server->waitForOutput("ready", 10s)) << server->output();
        daemon = Daemon::start(*pair, scratch.path, whyNot);
        ASSERT_TRUE(daemon) << whyNot;
        probePath = fs::canonical(probeExecutable());
    }

    void TearDown() override {
        if (HasFailure() && daemon) std::cerr << "daemon output:\n" << daemon->process().output();
        daemon.reset();
        server.reset();
        pair.reset();
    }

    void addRule(Verdict verdict, AppMatch app, std::optional<std::int64_t> port, Transport transport) {
        Rule rule;
        rule.id = UUID::random();
        rule.verdict = verdict;
        rule.app = std::move(app);
        rule.destination = DestinationMatch::anything();
        rule.port = port;
        rule.transport = transport;
        rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        daemon->call(daemon->client().addRule(rule));
    }

    // The probe run as another user.
    ProbeRun probeAs(std::uint32_t uid, std::vector<std::string> arguments) {
        const std::string id = std::to_string(uid);
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             probeExecutable().string()});
        const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
        Child child(pair->client().name(), arguments, log);
        child.wait(20s);
        ProbeRun result;
        result.output = child.output();
        result.outcome = probeOutcome(result.output);
        return result;
    }

    // Whether the filter's rules send `uid`'s new flows to the over-share
    // queue, in both families.
    bool queuedApart(std::uint32_t uid) {
        const netfilter::RuleLayout layout;
        const std::string rule = "-A " + layout.queueChain() + " -m owner --uid-owner " + std::to_string(uid) +
                                 " -j NFQUEUE --queue-num " + std::to_string(layout.overShareQueue) + " ";
        for (const char* tool : {"iptables-save", "ip6tables-save"})
            if (commandOutput(pair->client().exec() + tool + " -t filter 2>/dev/null").find(rule) == std::string::npos)
                return false;
        return true;
    }

    bool waitUntilQueuedApart(std::uint32_t uid, bool apart, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (queuedApart(uid) != apart) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Whether the queue chain sends the new flows of `uids` (as the rules
    // print them: "65534" or "200000-265535") to queue `queue`, in both
    // families, within the time.
    bool waitUntilQueuedTo(const std::string& uids, std::uint16_t queue, bool present, std::chrono::seconds limit) {
        const netfilter::RuleLayout layout;
        const std::string rule = "-A " + layout.queueChain() + " -m owner --uid-owner " + uids +
                                 " -j NFQUEUE --queue-num " + std::to_string(queue) + " ";
        const auto seen = [&] {
            for (const char* tool : {"iptables-save", "ip6tables-save"})
                if (commandOutput(pair->client().exec() + tool + " -t filter 2>/dev/null").find(rule) == std::string::npos)
                    return false;
            return true;
        };
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen() != present) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static std::string listed(const std::vector<double>& values) {
        std::string text;
        for (const double value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
        return text;
    }

    static double percentile(std::vector<double> values, double share) {
        std::sort(values.begin(), values.end());
        const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
        return values[std::min(at, values.size() - 1)];
    }

    ScratchDirectory scratch;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Child> server;
    std::unique_ptr<Daemon> daemon;
    fs::path probePath;
    int probes = 0;
};

class DaemonFlood : public DaemonFloodBase, public ::testing::WithParamInterface<Flood> {
protected:
    // The flood, started and seen going, and seen sent to a queue of its own.
    // The deadlines wait for these events on a loaded machine.
    std::unique_ptr<NewFlowFlood> startFlood() {
        auto flood = std::make_unique<NewFlowFlood>(pair->client(), flooder, 4, GetParam().address, floodPorts, 100, 64,
                                                    60s, GetParam().type);
        EXPECT_TRUE(flood->started());
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (flood->sent() < 20000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_GE(flood->sent(), 20000) << "the flood is going";
        return flood;
    }

    // The probe's denied flows in its program's tally, once there are
    // `atLeast` (booking comes after the verdict); fewer after 60 s.
    std::int64_t deniedFlowsBooked(std::int64_t atLeast) {
        std::int64_t denied = 0;
        const auto end = std::chrono::steady_clock::now() + 60s;
        do {
            // Asking for the history books what waits.
            daemon->call(daemon->client().history(1));
            for (const auto& count : daemon->call(daemon->client().appCounts()))
                if (count.path == probePath.string()) denied = count.denied;
            if (denied >= atLeast) break;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < end);
        return denied;
    }
};

// The flood's flows are all allowed by a rule and booked, more of them than
// the history keeps up with; meanwhile the other user connects, and runs a
// denied program whose every refused datagram must leave its record.
TEST_P(DaemonFlood, AnotherUsersFloodOfDecidedFlowsDelaysNoConnectionAndLeavesNoFlowUnbooked) {
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::udp());
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::tcp());
    addRule(Verdict::deny, AppMatch::path(probePath.string()), deniedUdp, Transport::udp());

    auto flood = startFlood();
    std::vector<double> latencies;
    int failed = 0;
    int refused = 0, denials = 0;
    for (int i = 0; i < 20; ++i) {
        const double spent = connectAs(pair->client(), otherUser, GetParam().address, allowedTcp, 4s);
        latencies.push_back(spent < 0 ? 4.0 : spent / 1e6);
        if (spent < 0) ++failed;
        const auto udp = probeAs(otherUser, {"udp", GetParam().address, std::to_string(deniedUdp),
                                             "--wait", "2"});
        ++denials;
        if (udp.outcome == "refused") ++refused;
    }
    const long sent = flood->sent();
    flood->stop();

    // The other user's connections are not left to time out: with one
    // queue for everyone a quarter to a third of them did, and with the
    // flood dropped by the reader alone about one in a hundred. A SYN the
    // kernel drops is sent again after a second: the 95th percentile stays
    // below it. How fast they are on a busy machine the daemon benchmark
    // measures.
    EXPECT_EQ(failed, 0) << "of the other user's 20 connections timed out (4 s) during a flood of " << sent
                         << " new flows: " << listed(latencies);
    EXPECT_LT(percentile(latencies, 0.95), 1.0) << listed(latencies);
    std::cout << "[   FORM   ] the other user's connections: median " << percentile(latencies, 0.5) << " s, 95th "
              << percentile(latencies, 0.95) << " s, beside a flood of " << sent << " new flows" << std::endl;
    EXPECT_GT(refused, 0) << "the denied program's datagrams were refused";
    // A datagram the kernel's full queue dropped was never decided; every
    // one refused was, and was booked. The flood's records push the oldest
    // out of the history at its cap, so the program's tally tells: it
    // counts every flow booked, in a record of its own or a counted one.
    const std::int64_t booked = deniedFlowsBooked(refused);
    EXPECT_GE(booked, refused) << "refused flows of the denied program booked, of " << denials << " sent";
    EXPECT_LE(booked, denials);
    EXPECT_EQ(daemon->process().output().find("without a record"), std::string::npos) << daemon->process().output();
    // Once the flood has passed, the user's flows share the flow queue again.
    EXPECT_TRUE(waitUntilQueuedApart(flooder, false, 60s)) << "the flooding user is back in the flow queue";
}

// The flows the kernel dropped from a full queue are told in the log, and
// those since the log last said so as the filter stops. A daemon that reads
// nothing (stopped) while 10,000 new flows come has the kernel drop what
// its queue cannot hold; told to end right then, it says how many, though
// its look at the kernel's count every ten seconds has not come round yet.
TEST_F(DaemonFloodBase, FlowsTheKernelDroppedAreToldAsTheFilterStops) {
    // One flow read: the reader's next look at the kernel's count is ten
    // seconds away.
    const auto first =
        probeAs(65534, {"udp", NamespacePair::serverAddress4, std::to_string(deniedUdp), "--wait", "1"});
    ASSERT_NE(first.outcome, "") << first.output;
    Child& filter = daemon->process();
    filter.signal(SIGSTOP);
    {
        NetworkNamespace::Entered inside(pair->client());
        // A socket for every 50: what waits in the queue counts against
        // its sender's room.
        netfilter::testing::Fd socket;
        for (int port = 20000; port < 30000; ++port) {
            if (port % 50 == 0) socket = netfilter::testing::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_GE(socket.fd, 0);
            const auto to = netfilter::testing::socketAddress(AF_INET, NamespacePair::serverAddress4,
                                                              static_cast<std::uint16_t>(port));
            ::sendto(socket.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), netfilter::testing::sizeOf(AF_INET));
        }
    }
    filter.signal(SIGTERM);
    filter.signal(SIGCONT);
    ASSERT_TRUE(filter.wait(120s)) << "the filter did not end";
    EXPECT_NE(filter.output().find("dropped unasked: the kernel found the filter's queue full"), std::string::npos)
        << filter.output();
}

// One user connecting fast, alone, waits behind nobody: each connection is
// decided as it comes, and none is dropped (each drop costs its connection
// a second before the SYN is sent again), however long the reader stays
// busy. The daemon is held until many of the user's connections wait, so
// the reader, let go, is busy with them past the time after which a user
// whose flows fill it is moved aside, and it moves this one: that is
// asserted, so the test sees the path it is about. What the daemon dropped
// is counted where it is kept, not only from the SYNs sent again: the
// kernel's table of its queues, and the daemon's own count, which its log
// tells at the latest as it stops.
TEST_F(DaemonFloodBase, ALoneUsersBackToBackConnectionsAreNeverDropped) {
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::tcp());
    const netfilter::RuleLayout layout;
    const auto dropped = [&] {
        std::int64_t all = 0;
        for (const auto queue : {layout.flowQueue, layout.overShareQueue, layout.ownShareQueue})
            all += queueDrops(pair->client(), queue);
        return all;
    };
    const std::int64_t before = synsSentAgain(pair->client()), droppedBefore = dropped();
    const std::int64_t turnedAwayBefore = listenOverflows(pair->server());
    const std::int64_t queuedBefore = queuedSoFar(pair->client(), layout.flowQueue);
    const std::int64_t asideBefore = queuedSoFar(pair->client(), layout.overShareQueue);
    // Far more of its SYNs than the reader's share of a busy while (128)
    // wait for it; each process connects again as soon as one is through,
    // so the reader stays busy. Let go well within the second after which
    // the kernel sends a SYN again.
    constexpr int processes = 256, each = 20;
    Stopped held(daemon->process());
    int failed = -1;
    std::thread connecting([&] {
        failed = connectBackToBack(pair->client(), otherUser, NamespacePair::serverAddress4, allowedTcp, processes,
                                   each);
    });
    // Held until every process's first SYN waits, counted in the kernel's
    // table of the queue, or a quarter of a second from the first at most:
    // well before the kernel sends any again. The processes are all made
    // before the first connects, so on a busy machine too they come within
    // that time.
    const auto waiting = [&] { return queuedSoFar(pair->client(), layout.flowQueue) - queuedBefore; };
    for (const auto end = std::chrono::steady_clock::now() + 60s; waiting() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100us);
    const auto first = std::chrono::steady_clock::now();
    while (waiting() < processes && std::chrono::steady_clock::now() < first + 250ms)
        std::this_thread::sleep_for(100us);
    const std::int64_t waited = waiting();
    held.release();
    const auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    connecting.join();
    SCOPED_TRACE(std::to_string(waited) + " SYNs waited; the daemon was let go " + std::to_string(heldFor.count()) +
                 " ms after the first");
    ASSERT_GT(waited, 0) << "the user's SYNs waited for the held daemon";
    EXPECT_EQ(failed, 0) << "of " << processes * each << " connections";
    EXPECT_GT(queuedSoFar(pair->client(), layout.overShareQueue) - asideBefore, 0)
        << "the user was moved aside: its connections were read from the over-share queue";
    EXPECT_EQ(dropped() - droppedBefore, 0) << "new flows the kernel dropped from the daemon's queues";
    // The far side took every connection as it came: a SYN it turned away
    // is sent again too, and is no drop of the daemon's.
    EXPECT_EQ(listenOverflows(pair->server()) - turnedAwayBefore, 0)
        << "connections the far side's full queue turned away";
    EXPECT_EQ(synsSentAgain(pair->client()) - before, 0) << "SYNs sent again of " << processes * each << " connections";
    daemon->process().signal(SIGTERM);
    ASSERT_TRUE(daemon->process().wait(60s)) << "the daemon stops within a minute of SIGTERM";
    EXPECT_EQ(daemon->process().output().find("dropped unasked"), std::string::npos) << daemon->process().output();
}

// A flood under many uids of one owner (which a user's subordinate uids let
// anyone run), or through the machine's stub resolver (whose lookups are
// every user's), beside another user's connections: the flood is moved
// aside whole, to the over-share queue or to the resolver's own, and never
// to the other one, so the flow queue drops none of the other user's flows
// and its connections are decided in time. Before, at most 32 uids were
// moved aside, each as it was seen busy, and the resolver's flood stayed in
// the flow queue with everyone's.
TEST_F(DaemonFloodBase, NoNumberOfUidsNorTheResolversAccountTakesAFloodPastTheGuard) {
    if (!fs::exists("/etc/subuid")) GTEST_SKIP() << "Skipped: this machine has no /etc/subuid for a test's to stand in for";
    constexpr std::uint32_t owner = 200000, resolverAccount = 2003;
    const auto subuid = scratch.path / "subuid";
    std::ofstream(subuid) << "someone:" << owner << ":65536\n";
    const auto conf = scratch.path / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.53\n";
    daemon.reset();
    std::string whyNot;
    daemon = Daemon::start(*pair, scratch.path / "accounts", whyNot, {}, 20s,
                           {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/subuid && shift 2 && "
                            "exec \"$@\"",
                            "sh", conf.string(), subuid.string()});
    ASSERT_TRUE(daemon) << whyNot;
    const netfilter::testing::Fd stub = stubResolverSocket(pair->client(), resolverAccount);
    ASSERT_GE(stub.fd, 0) << std::strerror(errno);
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::udp());
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::tcp());
    const netfilter::RuleLayout layout;
    std::vector<uid_t> manyUids;
    for (std::uint32_t i = 1; i <= 40; ++i) manyUids.push_back(owner + i);
    struct Case {
        const char* what;
        std::vector<uid_t> flooders;
        std::string movedAs;   // the uids as the queue chain names them
        std::uint16_t movedTo; // the queue they go to
        std::uint16_t never;   // the queue they must not reach
    };
    const Case cases[] = {
        {"40 uids of one owner", manyUids, std::to_string(owner) + "-" + std::to_string(owner + 65535),
         layout.overShareQueue, layout.ownShareQueue},
        {"the stub resolver's account", std::vector<uid_t>(4, resolverAccount), std::to_string(resolverAccount),
         layout.ownShareQueue, layout.overShareQueue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t neverBefore = queuedSoFar(pair->client(), c.never);
        NewFlowFlood flood(pair->client(), c.flooders, NamespacePair::serverAddress4, floodPorts, 100, 64, 120s);
        ASSERT_TRUE(flood.started());
        EXPECT_TRUE(waitUntilQueuedTo(c.movedAs, c.movedTo, true, 60s)) << flood.sent() << " new flows sent";
        const std::int64_t droppedBefore = queueDrops(pair->client(), layout.flowQueue);
        std::vector<double> latencies;
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            const double spent = connectAs(pair->client(), otherUser, NamespacePair::serverAddress4, allowedTcp, 4s);
            latencies.push_back(spent < 0 ? 4.0 : spent / 1e6);
            if (spent < 0) ++failed;
        }
        const std::int64_t droppedMeanwhile = queueDrops(pair->client(), layout.flowQueue) - droppedBefore;
        const long sent = flood.sent();
        flood.stop();
        EXPECT_EQ(droppedMeanwhile, 0) << "new flows the flow queue dropped while the other user connected, beside a "
                                          "flood of "
                                       << sent;
        EXPECT_EQ(failed, 0) << "of the other user's 20 connections timed out (4 s): " << listed(latencies);
        EXPECT_LT(percentile(latencies, 0.95), 1.0) << listed(latencies);
        EXPECT_EQ(queuedSoFar(pair->client(), c.never), neverBefore) << "the flood reached the other queue";
        // The next case starts with nobody moved aside.
        EXPECT_TRUE(waitUntilQueuedTo(c.movedAs, c.movedTo, false, 60s));
    }
}

// A flood moved aside stays there while it lasts, however few of its flows
// the reader reads: a machine that leaves the reader no time for a while
// (here it is held eight seconds) takes nothing from the flood's pace. The
// flood is moved aside at full speed, then goes on at 8,000 new flows a
// second, eight times the pace below which a user is let back. Before, the
// reader counted only the flows it read, took the held time for a flood
// that had passed and let the user back into the flow queue, where at full
// speed the flood then took every other user's room: on a loaded machine
// the whole suite saw 100,000 new flows dropped there while another user
// connected.
TEST_F(DaemonFloodBase, AFloodStaysMovedAsideWhileTheReaderFallsBehindIt) {
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::udp());
    auto flood = std::make_unique<NewFlowFlood>(pair->client(), flooder, 4, NamespacePair::serverAddress4, floodPorts,
                                                100, 64, 120s);
    ASSERT_TRUE(flood->started());
    ASSERT_TRUE(waitUntilQueuedApart(flooder, true, 60s)) << flood->sent() << " new flows sent";
    std::unique_ptr<NewFlowFlood> paced;
    {
        // Held once, so the reader's count starts again as it is let go;
        // it then reads what waits, and is held again, longer than the
        // least time a user stays aside.
        Stopped held(daemon->process());
        flood->stop();
        paced = std::make_unique<NewFlowFlood>(pair->client(), flooder, 2, NamespacePair::serverAddress4, floodPorts,
                                               10, 10, 60s, SOCK_DGRAM, 8000);
        ASSERT_TRUE(paced->started());
        std::this_thread::sleep_for(1500ms);
    }
    std::this_thread::sleep_for(100ms);
    {
        Stopped held(daemon->process());
        std::this_thread::sleep_for(8s);
    }
    // What the kernel hands each queue tells where the flood goes, as the
    // reader's reviews come once a second.
    // Those the over-share queue had no room for were moved aside all the
    // same.
    const netfilter::RuleLayout layout;
    const auto movedAside = [&] {
        return queuedSoFar(pair->client(), layout.overShareQueue) + queueDrops(pair->client(), layout.overShareQueue);
    };
    const long sentBefore = paced->sent();
    const std::int64_t flowQueueBefore = queuedSoFar(pair->client(), layout.flowQueue);
    const std::int64_t asideBefore = movedAside();
    std::this_thread::sleep_for(4s);
    const std::int64_t flowQueue = queuedSoFar(pair->client(), layout.flowQueue) - flowQueueBefore;
    const std::int64_t aside = movedAside() - asideBefore;
    const long sent = paced->sent() - sentBefore;
    paced->stop();
    std::cout << "[   FORM   ] the flood sent " << sent << " new flows in 4 s; " << aside << " moved aside, "
              << flowQueue << " to the flow queue" << std::endl;
    // Judged on what the flood sent, whatever pace a busy machine let its
    // sender keep, as long as that stayed well above the pace that lets a
    // user back (1,000 new flows a second).
    if (sent < 4 * 2000)
        GTEST_SKIP() << "Skipped: the flood's sender kept only " << sent / 4
                     << " new flows a second on this machine, under twice the pace that lets a user back";
    EXPECT_EQ(flowQueue, 0) << "new flows the flow queue was handed while the flood went on, of " << sent;
    EXPECT_GE(aside, sent * 9 / 10) << "of " << sent << " new flows sent, moved aside";
    // Once the flood has passed, the user shares the flow queue again.
    EXPECT_TRUE(waitUntilQueuedApart(flooder, false, 60s)) << "the flooding user is back in the flow queue";
}

// One user gives an address thousands of names (its own lookups, answered
// by a resolver of its own) and connects to it from 16 processes at once:
// each of its flows is named by the newest of them, found in a look that
// costs the same whatever their number, so another user's connections to
// an address without a name wait behind none of it. Before, each flow to
// the address sorted all of its names: 8,000 cost some 90 ms a flow on the
// one reader, and the other user's connections waited a second and more.
TEST_F(DaemonFloodBase, AnAddressWithThousandsOfNamesDelaysNoOtherUsersConnections) {
    constexpr std::uint32_t namer = 2002;
    constexpr int names = 8000;
    const std::string resolverAddress = "10.211.0.4", named = "10.211.0.100";
    for (const auto& address : {resolverAddress, named}) ASSERT_TRUE(addServerAddress(*pair, address));
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::udp());
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::tcp());
    {
        const auto toNamed = [](std::span<const std::uint8_t>) { return std::array<std::uint8_t, 4>{10, 211, 0, 100}; };
        AnyNameResolver resolver(pair->server(), resolverAddress, toNamed);
        std::vector<std::vector<std::uint8_t>> questions;
        for (int i = 0; i < names; ++i)
            questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".many.tvq.test"));
        const auto answered = lookUpOneAfterAnother(*pair, namer, resolverAddress, questions);
        ASSERT_EQ(answered.size(), questions.size()) << "the lookups ran";
        ASSERT_EQ(std::count_if(answered.begin(), answered.end(), [](double spent) { return spent < 0; }), 0)
            << "lookups unanswered";
    }
    std::atomic<bool> loading{true};
    std::atomic<int> loadFailed{0}, loadRounds{0};
    std::thread load([&] {
        while (loading) {
            loadFailed += connectBackToBack(pair->client(), namer, named.c_str(), allowedTcp, 16, 10);
            ++loadRounds;
        }
    });
    // Under way: the user's connections wait for the reader.
    std::this_thread::sleep_for(1s);
    std::vector<double> latencies;
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
        const double spent = connectAs(pair->client(), otherUser, NamespacePair::serverAddress4, allowedTcp, 4s);
        latencies.push_back(spent < 0 ? 4.0 : spent / 1e6);
        if (spent < 0) ++failed;
    }
    loading = false;
    load.join();
    EXPECT_EQ(failed, 0) << "of the other user's 100 connections timed out (4 s): " << listed(latencies);
    // Far above what a decision costs, even on a loaded machine of two cores.
    EXPECT_LT(percentile(latencies, 0.99), 0.1) << listed(latencies);
    std::cout << "[   FORM   ] the other user's connections: median " << percentile(latencies, 0.5) << " s, 99th "
              << percentile(latencies, 0.99) << " s, beside " << loadRounds << " rounds of 160 connections to "
              << names << " names" << std::endl;
    EXPECT_EQ(loadFailed, 0) << "of the naming user's own connections failed";
    // The user's flows were those to the named address, named by the newest.
    bool newest = false;
    for (const auto& record : daemon->call(daemon->client().history(1000)))
        newest = newest || (record.flow.destination.address == named &&
                            record.flow.destination.host == "n" + std::to_string(names - 1) + ".many.tvq.test");
    EXPECT_TRUE(newest) << "a flow to the address booked with its newest name";
}

// Root's flows go to the over-share queue no more than the stub resolver's:
// both connect for every user. Another user's flood of the same size does,
// which the queue's own count of packets shows (not the rules' text).
TEST_F(DaemonFloodBase, RootIsNeverMovedAsideWhereAUsersFloodIs) {
    daemon->call(daemon->client().setMode(FilterMode::ask()));
    addRule(Verdict::allow, AppMatch::any(), std::nullopt, Transport::udp());
    const netfilter::RuleLayout layout;
    const auto overShareQueued = [&] { return queuedSoFar(pair->client(), layout.overShareQueue); };
    struct Case {
        std::uint32_t uid;
        bool movedAside;
    };
    for (const Case c : {Case{flooder, true}, Case{0, false}}) {
        SCOPED_TRACE("uid " + std::to_string(c.uid));
        const std::int64_t before = overShareQueued();
        NewFlowFlood flood(pair->client(), c.uid, 4, NamespacePair::serverAddress4, floodPorts, 100, 64, 60s);
        ASSERT_TRUE(flood.started());
        // Well past what moves a user aside: the first case shows it.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (flood.sent() < 300000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_GE(flood.sent(), 300000) << "the flood is going";
        flood.stop();
        EXPECT_EQ(overShareQueued() > before, c.movedAside) << flood.sent() << " new flows sent";
        // The next case starts with nobody moved aside.
        EXPECT_TRUE(waitUntilQueuedApart(c.uid, false, 60s));
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, DaemonFlood,
                         ::testing::Values(Flood{"DatagramsIPv4", NamespacePair::serverAddress4, SOCK_DGRAM},
                                           Flood{"DatagramsIPv6", NamespacePair::serverAddress6, SOCK_DGRAM},
                                           Flood{"ConnectionsIPv4", NamespacePair::serverAddress4, SOCK_STREAM}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

} // namespace
