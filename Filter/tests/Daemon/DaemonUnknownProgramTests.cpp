// A flow whose socket is there but whose program the daemon has not found
// yet: without the BPF program the index of /proc finds no process that
// holds a socket handed over between processes, or one that root made under
// a user's uid. Such a flow is decided for its own program once found, or
// takes the fallback; never the rules of an unknown program, which in Block
// List let through what the program's own rule denies. Needs root; skipped
// with the reason otherwise.

#include "DaemonEndToEndFixture.hpp"

#include "../Netfilter/NamespaceFixture.hpp"

#include <signal.h>

#include <cstdlib>
#include <sstream>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;

namespace unknownprogram {

class DaemonUnknownProgram : public DaemonEndToEnd {
protected:
    // The probe, as `uid` unless root, started while the test goes on.
    std::unique_ptr<Child> startAs(std::uint32_t uid, std::vector<std::string> arguments) {
        if (uid == 0) return startProbe(std::move(arguments));
        const std::string id = std::to_string(uid);
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             probeExecutable().string()});
        const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
        return std::make_unique<Child>(pair->client().name(), arguments, log);
    }

    // Counts, on the far side, every packet of the client to `port`.
    void watchFarSide(std::uint16_t port, const char* protocol) {
        ASSERT_EQ(netfilter::testing::shell(pair->server().exec() + "iptables -I INPUT -p " + protocol + " -s " +
                                            NamespacePair::clientAddress4 + " --dport " + std::to_string(port) +
                                            " -m comment --comment unknownprog-" + std::to_string(port) +
                                            " -j ACCEPT"),
                  0);
    }
    std::int64_t reachedFarSide(std::uint16_t port) {
        std::istringstream rules(commandOutput(pair->server().exec() + "iptables-save -c -t filter"));
        const std::string name = "unknownprog-" + std::to_string(port);
        for (std::string line; std::getline(rules, line);)
            if (line.starts_with('[') && line.find(name) != std::string::npos)
                return std::strtoll(line.c_str() + 1, nullptr, 10);
        return -1;
    }
};

TEST_F(DaemonUnknownProgram, AFlowWhoseSocketExistsIsItsProgramsOrTakesTheFallback) {
    constexpr std::uint32_t user = 65534;
    struct Case {
        const char* what;
        const char* transport;
        std::uint16_t port;
        bool handOver;    // made, reached out and handed to a child
        bool taken;       // the child takes it 300 ms later
        bool rootMadeIt;  // root made it under the user's uid
    };
    const Case cases[] = {
        {"TCP, handed over", "tcp", 7476, true, true, false},
        {"UDP, handed over", "udp", 7477, true, true, false},
        {"TCP, made by root under the user's uid", "tcp", 7478, false, false, true},
        {"TCP, held by no process", "tcp", 7479, true, false, false},
    };
    for (const bool bpf : {false, true}) {
        std::string whyNot;
        if (!withOrWithoutBpf(bpf, whyNot)) {
            tellForm(std::string(bpf ? "with" : "without") + " BPF skipped: " + whyNot);
            continue;
        }
        tellForm(bpf ? "with BPF" : "without BPF");
        restartDaemon(bpf, bpf ? "with-bpf" : "without-bpf");
        // Block List lets an unknown program through; the probe's own rule
        // denies it every port; a question unanswered is refused.
        setMode(FilterMode::blockList());
        setPolicy(2, Verdict::deny);
        for (const auto& c : cases) addRule(Verdict::deny, AppMatch::path(probePath.string()),
                                            DestinationMatch::anything(), c.port);
        // Where the user's child looks for its signal to take the socket.
        ScratchDirectory shared;
        fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        const auto watchedFrom = std::chrono::steady_clock::now();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (bpf ? ", with BPF" : ", without BPF"));
            watchFarSide(c.port, c.transport);
            const auto file = shared.path / ("take-" + std::to_string(c.port));
            std::vector<std::string> arguments{c.transport, NamespacePair::serverAddress4, std::to_string(c.port),
                                               "--wait", "15"};
            if (c.handOver) arguments.insert(arguments.end(), {"--hand-over", file.string()});
            if (c.rootMadeIt) arguments.insert(arguments.end(), {"--fsuid", std::to_string(user)});
            Probed client;
            {
                // The daemon reads the flow only once no process holds its
                // socket.
                const GoesOn goesOn{daemon->process()};
                if (c.handOver) {
                    ASSERT_TRUE(holdDaemon());
                }
                auto started = startAs(c.rootMadeIt ? 0 : user, arguments);
                if (c.handOver) {
                    ASSERT_TRUE(started->waitForOutput("handed over", 10s)) << started->output();
                    daemon->process().signal(SIGCONT);
                    if (c.taken) {
                        std::this_thread::sleep_for(300ms);
                        std::ofstream{file};
                    }
                }
                client = finish(*started, 30s);
            }
            EXPECT_EQ(client.outcome.find("connected"), std::string::npos) << client.output;
            EXPECT_EQ(client.outcome.find("answered"), std::string::npos) << client.output;
            const auto records = recordsFor(c.port, 1);
            ASSERT_FALSE(records.empty()) << "booked";
            for (const auto& record : records) {
                EXPECT_EQ(record.verdict, Verdict::deny);
                if (!bpf && c.handOver && !c.taken) {
                    EXPECT_EQ(record.reason.kind, Reason::Kind::promptTimeout) << "the fallback";
                } else {
                    EXPECT_EQ(record.flow.process.path, probePath.string()) << "its own program's";
                    EXPECT_EQ(record.reason.kind, Reason::Kind::rule);
                }
            }
        }
        // The far side is watched for ten seconds at least.
        std::this_thread::sleep_until(watchedFrom + 10s);
        for (const auto& c : cases) EXPECT_EQ(reachedFarSide(c.port), 0) << c.what;
        // Every rule again for the other form, as the far side's counters.
        ASSERT_EQ(netfilter::testing::shell(pair->server().exec() + "iptables -F INPUT"), 0);
    }
}

} // namespace unknownprogram
