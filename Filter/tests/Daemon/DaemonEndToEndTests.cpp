// The running daemon, end to end: the built tervanquil-filter intercepts real
// flows inside namespaces of the test's own, the test drives it through the
// filter client as the application would, and the clients are separate
// processes (tervanquil-probe) whose outcome and attribution are checked.
// Needs root; skipped with the reason otherwise.

#include "DaemonHarness.hpp"

#include <TervanquilCore/Model/UUID.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* serverName = "api.svc.tvq.test";

// What one client process did.
struct Probed {
    pid_t pid = 0;
    int status = -1;
    std::string outcome; // the end of its last line: "connected", "refused", ...
    std::string output;
};

class DaemonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (probeExecutable().empty() || serverExecutable().empty()) GTEST_SKIP() << "Skipped: the test programs are not built";
        if (filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        server = std::make_unique<Child>(
            pair->server().name(),
            std::vector<std::string>{serverExecutable().string(), "--port", "7401", "--port", "7402", "--port", "7403",
                                     "--port", "7404", "--port", "7405", "--port", "7406", "--port", "7407", "--port",
                                     "7408", "--port", "7410", "--port", "7411", "--port", "7420", "--port", "7421",
                                     "--port", "7422", "--port", "7423", "--port", "7430", "--port", "7440", "--port",
                                     "7450", "--port", "7451", "--port", "7460", "--port", "7461", "--port", "7462", "--port",
                                     "7463", "--port", "7464", "--name",
                                     std::string(serverName) + "=" + NamespacePair::serverAddress4},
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

    std::unique_ptr<Child> startProbe(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), probeExecutable().string());
        const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
        return std::make_unique<Child>(pair->client().name(), arguments, log);
    }

    static Probed finish(Child& child, std::chrono::milliseconds limit = 20s) {
        Probed result;
        result.pid = child.pid();
        result.status = child.wait(limit).value_or(-1);
        result.output = child.output();
        result.outcome = probeOutcome(result.output);
        return result;
    }

    Probed probe(std::vector<std::string> arguments) { return finish(*startProbe(std::move(arguments))); }

    void setMode(FilterMode mode) { daemon->call(daemon->client().setMode(mode)); }
    void setPolicy(double timeout, Verdict fallback) {
        daemon->call(daemon->client().setPolicy(PromptPolicy(timeout, fallback)));
    }

    Rule addRule(Verdict verdict, AppMatch app, DestinationMatch destination, std::optional<std::int64_t> port,
                 std::optional<Transport> transport = std::nullopt) {
        Rule rule;
        rule.id = UUID::random();
        rule.verdict = verdict;
        rule.app = std::move(app);
        rule.destination = std::move(destination);
        rule.port = port;
        rule.transport = transport;
        rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        daemon->call(daemon->client().addRule(rule));
        return rule;
    }

    // The booked records of flows to `port`, once `count` of them are there
    // (booking runs after the verdict); fewer after 5 s.
    std::vector<ConnectionRecord> recordsFor(std::int64_t port, std::size_t count) {
        std::vector<ConnectionRecord> found;
        const auto end = std::chrono::steady_clock::now() + 5s;
        do {
            found.clear();
            for (auto& record : daemon->call(daemon->client().history(1000)))
                if (record.flow.destination.port == port) found.push_back(std::move(record));
            if (found.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return found;
    }

    // Checks that the flow to `port` was booked exactly once, by the client
    // process the test started, and returns its record.
    ConnectionRecord bookedOnce(std::int64_t port, const Probed& client) {
        const auto records = recordsFor(port, 1);
        std::this_thread::sleep_for(100ms);
        const auto again = recordsFor(port, 1);
        EXPECT_EQ(again.size(), 1u) << "port " << port << ": one flow, one record";
        if (records.empty()) return {};
        const auto& record = records.front();
        EXPECT_EQ(record.flow.process.pid, client.pid) << "port " << port;
        EXPECT_EQ(record.flow.process.path, probePath.string()) << "port " << port;
        EXPECT_FALSE(record.flow.process.isApple) << "no package owns the test's client";
        return record;
    }

    ScratchDirectory scratch;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Child> server;
    std::unique_ptr<Daemon> daemon;
    fs::path probePath;
    int probes = 0;
};

TEST_F(DaemonEndToEnd, RulesAllowAndDenyTcpAndUdpOverIPv4AndIPv6) {
    setMode(FilterMode::ask());
    struct Case {
        const char* transport;
        const char* address;
        std::int64_t port;
        Verdict verdict;
        const char* seen;
    };
    const Case cases[] = {
        {"tcp", NamespacePair::serverAddress4, 7401, Verdict::allow, "connected"},
        {"tcp", NamespacePair::serverAddress4, 7402, Verdict::deny, "refused"},
        {"udp", NamespacePair::serverAddress4, 7403, Verdict::allow, "answered"},
        {"udp", NamespacePair::serverAddress4, 7404, Verdict::deny, "refused"},
        {"tcp", NamespacePair::serverAddress6, 7405, Verdict::allow, "connected"},
        {"tcp", NamespacePair::serverAddress6, 7406, Verdict::deny, "refused"},
        {"udp", NamespacePair::serverAddress6, 7407, Verdict::allow, "answered"},
        {"udp", NamespacePair::serverAddress6, 7408, Verdict::deny, "refused"},
    };
    std::vector<Rule> rules;
    for (const auto& c : cases) rules.push_back(addRule(c.verdict, AppMatch::path(probePath.string()), DestinationMatch::anything(), c.port));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.transport) + " " + c.address + " port " + std::to_string(c.port));
        const auto client = probe({c.transport, c.address, std::to_string(c.port), "--send", "hello"});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.verdict, c.verdict);
        EXPECT_EQ(record.reason, Reason::rule(rules[i].id, RuleOrigin::user));
        EXPECT_EQ(record.flow.transport, std::string(c.transport) == "tcp" ? Transport::tcp() : Transport::udp());
        EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(c.address));
    }
    EXPECT_TRUE(daemon->questions().waitFor(1, 0ms).empty()) << "every flow was decided by a rule";
}

TEST_F(DaemonEndToEnd, ADomainRuleMatchesTheNameTheClientLookedUp) {
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::udp());
    const auto denied = addRule(Verdict::deny, AppMatch::any(), DestinationMatch::domain("svc.tvq.test"), 7410);
    const auto allowed = addRule(Verdict::allow, AppMatch::any(), DestinationMatch::domain("svc.tvq.test"), 7411);

    struct Case {
        std::int64_t port;
        const Rule& rule;
        const char* seen;
    };
    for (const Case& c : {Case{7410, denied, "refused"}, Case{7411, allowed, "connected"}}) {
        const auto client = probe({"tcp", serverName, std::to_string(c.port), "--dns", NamespacePair::serverAddress4});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host, std::optional<std::string>(serverName));
        EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(NamespacePair::serverAddress4));
        EXPECT_EQ(record.reason, Reason::rule(c.rule.id, RuleOrigin::user));
        EXPECT_EQ(record.verdict, c.rule.verdict);
    }
}

TEST_F(DaemonEndToEnd, AskModeHoldsAFlowUntilItsAnswerOrTimeOutWhileOthersPass) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    addRule(Verdict::allow, AppMatch::path(probePath.string()), DestinationMatch::anything(), 7420);

    struct Case {
        std::int64_t port;
        std::optional<Verdict> answer; // none: nobody answers
        const char* seen;
        Reason reason;
        Verdict verdict;
    };
    const Case cases[] = {
        {7421, Verdict::allow, "connected", Reason::promptAnswer(), Verdict::allow},
        {7422, Verdict::deny, "refused", Reason::promptAnswer(), Verdict::deny},
        {7423, std::nullopt, "refused", Reason::promptTimeout(), Verdict::deny},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        // A short time-out through the policy, only where the time-out is
        // what the row is about.
        if (!c.answer) setPolicy(1, Verdict::deny);
        auto paused = startProbe({"tcp", NamespacePair::serverAddress4, std::to_string(c.port), "--wait", "20"});
        const auto questions = daemon->questions().waitFor(++asked, 10s);
        ASSERT_EQ(questions.size(), asked);
        EXPECT_EQ(questions.back().flow.destination.port, c.port);
        EXPECT_EQ(questions.back().flow.process.pid, paused->pid());
        if (c.answer) {
            EXPECT_TRUE(paused->running()) << "the flow waits for its answer";
            const auto other = probe({"tcp", NamespacePair::serverAddress4, "7420"});
            EXPECT_EQ(other.outcome, "connected") << "other flows pass meanwhile: " << other.output;
            EXPECT_TRUE(paused->running());
            daemon->questions().answer(c.port, *c.answer);
        }
        const auto client = finish(*paused);
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.verdict, c.verdict);
        EXPECT_EQ(record.reason, c.reason);
    }
}

TEST_F(DaemonEndToEnd, TwoFlowsOfOneAppToOneDestinationShareOneQuestion) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    auto first = startProbe({"tcp", NamespacePair::serverAddress4, "7430", "--wait", "20"});
    ASSERT_EQ(daemon->questions().waitFor(1, 10s).size(), 1u);
    auto second = startProbe({"tcp", NamespacePair::serverAddress4, "7430", "--wait", "20"});
    EXPECT_EQ(daemon->questions().waitFor(2, 1s).size(), 1u) << "the second flow joins the first one's question";
    daemon->questions().answer(7430, Verdict::allow);

    const auto one = finish(*first), two = finish(*second);
    EXPECT_EQ(one.outcome, "connected") << one.output;
    EXPECT_EQ(two.outcome, "connected") << two.output;
    const auto records = recordsFor(7430, 2);
    ASSERT_EQ(records.size(), 2u);
    std::vector<pid_t> pids;
    for (const auto& record : records) {
        EXPECT_EQ(record.reason, Reason::promptAnswer());
        EXPECT_EQ(record.verdict, Verdict::allow);
        pids.push_back(record.flow.process.pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> expected{one.pid, two.pid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
}

TEST_F(DaemonEndToEnd, ACaptureHoldsTheFlowsPayloadForTshark) {
    if (::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "Skipped: tshark is not installed";
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::path(probePath.string()), DestinationMatch::anything(), 7440);
    const std::string started = daemon->call(daemon->client().startCapture(
        CaptureRequest::make(AppMatch::path(probePath.string()), DestinationMatch::host(NamespacePair::serverAddress4),
                             7440, 60, 1 << 20)));
    const std::string payload = "tervanquil captures this payload";
    const auto client = probe({"tcp", NamespacePair::serverAddress4, "7440", "--send", payload});
    EXPECT_EQ(client.outcome, "connected") << client.output;
    bookedOnce(7440, client);
    EXPECT_TRUE(daemon->call(daemon->client().stopCapture()));
    const auto bytes = daemon->call(daemon->client().captureFile());
    ASSERT_FALSE(bytes.empty()) << "the finished capture file";
    const auto file = scratch.path / "capture.pcapng";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string hex;
    for (unsigned char c : payload) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    // One line per packet: its source, its payload, and tshark's verdict on
    // each checksum (1: good) with checking switched on.
    std::string fields;
    const std::string command = "tshark -r " + file.string() +
                                " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -E separator=/t"
                                " -e ip.src -e tcp.payload -e ip.checksum.status -e tcp.checksum.status 2>/dev/null";
    if (FILE* tshark = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, tshark)) > 0) fields.append(buffer, count);
        ::pclose(tshark);
    }
    std::erase(fields, ':');
    bool outbound = false, inbound = false;
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream columns(line);
        std::string source, data, ipChecksum, tcpChecksum;
        std::getline(columns, source, '\t');
        std::getline(columns, data, '\t');
        std::getline(columns, ipChecksum, '\t');
        std::getline(columns, tcpChecksum, '\t');
        EXPECT_EQ(ipChecksum, "1") << line;
        EXPECT_EQ(tcpChecksum, "1") << line;
        if (data != hex) continue;
        // The server echoes the payload, so it is in the capture both ways.
        if (source == NamespacePair::clientAddress4) outbound = true;
        if (source == NamespacePair::serverAddress4) inbound = true;
    }
    EXPECT_TRUE(outbound) << "tshark read:\n" << fields;
    EXPECT_TRUE(inbound) << "tshark read:\n" << fields;
}

TEST_F(DaemonEndToEnd, TrafficPassesWhenTheDaemonIsKilledMidFlow) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    auto held = startProbe({"tcp", NamespacePair::serverAddress4, "7450", "--wait", "15"});
    ASSERT_EQ(daemon->questions().waitFor(1, 10s).size(), 1u);
    EXPECT_TRUE(held->running()) << "the flow waits for its answer";

    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait(10s));
    // The held SYN died with the queue; the client's next try passes.
    const auto resumed = finish(*held);
    EXPECT_EQ(resumed.outcome, "connected") << resumed.output;
    const auto fresh = probe({"tcp", NamespacePair::serverAddress4, "7451"});
    EXPECT_EQ(fresh.outcome, "connected") << fresh.output;
    const auto datagram = probe({"udp", NamespacePair::serverAddress6, "7451"});
    EXPECT_EQ(datagram.outcome, "answered") << datagram.output;
}

// Any user may make a user and mount namespace of their own and mount their
// own program over a packaged one: the kernel then reports the packaged path
// for it. Rules for that path, and the package's standing, are not its.
TEST_F(DaemonEndToEnd, AProgramMountedOverAPackagedPathIsNotTheFileAtThatPath) {
    const fs::path worn = "/usr/bin/curl";
    for (const char* needed : {"/usr/bin/curl", "/usr/bin/setpriv", "/usr/bin/unshare"})
        if (!fs::exists(needed)) GTEST_SKIP() << "Skipped: " << needed << " is not installed";
    const std::vector<std::string> asAnyUser{"/usr/bin/setpriv",  "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/usr/bin/unshare", "--user",        "--map-root-user", "--mount"};
    {
        auto probeArguments = asAnyUser;
        probeArguments.push_back("/bin/true");
        Child tried("", probeArguments, scratch.path / "userns.log");
        if (tried.wait(10s).value_or(-1) != 0)
            GTEST_SKIP() << "Skipped: this machine lets no user make namespaces of their own: " << tried.output();
    }
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    addRule(Verdict::allow, AppMatch::path(worn.string()), DestinationMatch::anything(), 7460);
    addRule(Verdict::allow, AppMatch::apple(), DestinationMatch::anything(), 7460);

    const auto log = scratch.path / "impostor.log";
    auto arguments = asAnyUser;
    arguments.insert(arguments.end(), {"/bin/sh", "-c",
                                       "mount --bind '" + probePath.string() + "' " + worn.string() + " && exec " +
                                           worn.string() + " tcp " + NamespacePair::serverAddress4 + " 7460"});
    Child impostor(pair->client().name(), arguments, log);
    const auto questions = daemon->questions().waitFor(1, 10s);
    ASSERT_EQ(questions.size(), 1u) << "no rule is the impostor's; " << impostor.output();
    const auto& asked = questions.front().flow.process;
    EXPECT_EQ(asked.path, worn.string() + " (not the file at this path)");
    EXPECT_EQ(asked.displayName(), "curl (not the file at this path)");
    EXPECT_EQ(asked.signingID, std::nullopt);
    EXPECT_FALSE(asked.isApple);
    daemon->questions().answer(7460, Verdict::deny);
    const auto done = finish(impostor);
    EXPECT_EQ(done.outcome, "refused") << done.output;
    const auto records = recordsFor(7460, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().flow.process, asked) << "the history says what the question said";
}

// A program denied by its path reaches out through processes that are gone
// by the time the daemon looks at the flow: children that connect or send
// and exit, leaving the socket to their parent or grandparent, and a
// process that sends one datagram and ends. The daemon is stopped
// meanwhile, so it looks only after they are gone. The program is still
// known: from the file the kernel saw each process run, learnt through
// another process that runs it (the first cases), or from an earlier flow
// of that file (the last).
TEST_F(DaemonEndToEnd, ADeniedProgramIsKnownThroughProcessesGoneBeforeTheirFlowIsSeen) {
    setMode(FilterMode::blockList());
    const auto denied =
        addRule(Verdict::deny, AppMatch::path(probePath.string()), DestinationMatch::anything(), std::nullopt);
    struct Case {
        const char* what;
        const char* transport;
        std::int64_t port;
        const char* how;
        const char* seen;
    };
    const Case cases[] = {
        // First, while the daemon has seen no flow of the probe: found as
        // the file that a living process (the probe) runs.
        {"TCP from a grandchild left by its parent", "tcp", 7464, "--from-grandchild", "refused"},
        {"TCP from a child that connects and exits", "tcp", 7461, "--from-child", "refused"},
        {"UDP from a child that sends and exits", "udp", 7462, "--from-child", "refused"},
        {"UDP from a process that sends one datagram and ends", "udp", 7463, "--exit-after-send", "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->process().signal(SIGSTOP);
        auto client = startProbe({c.transport, NamespacePair::serverAddress4, std::to_string(c.port), c.how});
        const bool gone = std::string(c.how) != "--exit-after-send" ? client->waitForOutput("the child is gone", 10s)
                                                                   : client->wait(10s).has_value();
        daemon->process().signal(SIGCONT);
        ASSERT_TRUE(gone) << client->output();
        const auto result = finish(*client);
        EXPECT_EQ(result.outcome, c.seen) << result.output;
        const auto records = recordsFor(c.port, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().flow.process.path, probePath.string());
        EXPECT_EQ(records.front().verdict, Verdict::deny);
        EXPECT_EQ(records.front().reason, Reason::rule(denied.id, RuleOrigin::user));
    }
}

} // namespace
