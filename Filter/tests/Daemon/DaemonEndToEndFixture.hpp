#pragma once

// The fixture of the end-to-end tests: a namespace pair, the demo server on
// the far side with the test's name and ports, and the built daemon in the
// near one, driven through the filter client. Each suite of daemon tests
// that needs nothing else derives its own fixture from this one.

#include "DaemonHarness.hpp"

#include <TervanquilCore/Model/UUID.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tervanquil::daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name the demo server answers with its IPv4 address.
inline constexpr const char* serverName = "api.svc.tvq.test";

// The daemon started again, reading `conf` as its resolv.conf, with the BPF
// program or without.
inline ::testing::AssertionResult restartReading(std::unique_ptr<Daemon>& daemon, const NamespacePair& pair,
                                                 const fs::path& conf, const fs::path& directory, bool bpf) {
    daemon.reset();
    std::string whyNot;
    std::vector<std::string> through{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh",
                                     conf.string()};
    if (!bpf) {
        const auto withoutBpf = asUnderItsUnit(whyNot, {"bpf"});
        if (!withoutBpf) return ::testing::AssertionFailure() << whyNot;
        through.insert(through.end(), withoutBpf->begin(), withoutBpf->end());
    }
    daemon = Daemon::start(pair, directory, whyNot, {}, 60s, through);
    if (!daemon) return ::testing::AssertionFailure() << whyNot;
    return ::testing::AssertionSuccess();
}

// What one client process did.
struct Probed {
    pid_t pid = 0;
    int status = -1;
    std::string outcome; // the end of its last line: "connected", "refused", ...
    std::string output;
};

// Which of a test's forms ran on this machine, in its output and its
// XML report.
inline void tellForm(const std::string& form) {
    ::testing::Test::RecordProperty("form", form);
    std::cout << "[   FORM   ] " << form << std::endl;
}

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
                                     "7450", "--port", "7451", "--port", "7460", "--port", "7461", "--port", "7462",
                                     "--port", "7463", "--port", "7464", "--port", "7465", "--port", "7466",
                                     "--port", "7467", "--port", "7470", "--port", "7471", "--port", "7472",
                                     "--port", "7473", "--port", "7474", "--port", "7475",
                                     "--port", "7476", "--port", "7477", "--port", "7478", "--port", "7479",
                                     "--port", "7480", "--port", "7481", "--port", "7482",
                                     "--name",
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

    // Block Everything, with a managed rule that lets the probe reach
    // anything, and a copy of the probe that nothing lets through, in
    // `shared`, which every user may read: the copy's path and the rule.
    std::pair<fs::path, Rule> allowOnlyTheProbe(const ScratchDirectory& shared) {
        fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        const fs::path other = shared.path / "other-probe";
        fs::copy_file(probePath, other);
        setMode(FilterMode::blockEverything());
        Rule allowed;
        allowed.id = UUID::random();
        allowed.verdict = Verdict::allow;
        allowed.app = AppMatch::path(probePath.string());
        allowed.destination = DestinationMatch::anything();
        allowed.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        daemon->call(daemon->client().setManagedRules({allowed}));
        return {fs::canonical(other), allowed};
    }

    // Stops the daemon (SIGSTOP; SIGCONT goes on): whether every thread
    // stopped within 5 s. Each stops on its way back from the kernel: only
    // then does a queued packet surely wait.
    // A held daemon goes on when this goes, whatever was asserted meanwhile.
    struct GoesOn {
        Child& daemon;
        ~GoesOn() { daemon.signal(SIGCONT); }
    };

    bool holdDaemon() {
        daemon->process().signal(SIGSTOP);
        const auto stopped = [pid = daemon->process().pid()] {
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
                std::ifstream stat(task.path() / "stat");
                std::string line;
                std::getline(stat, line);
                const auto state = line.find(") ");
                if (state == std::string::npos || line[state + 2] != 'T') return false;
            }
            return true;
        };
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!stopped() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        return stopped();
    }

    // The probe run as another user (the same number as group).
    Probed probeAs(std::uint32_t uid, std::vector<std::string> arguments) {
        const std::string id = std::to_string(uid);
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             probeExecutable().string()});
        const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
        Child child(pair->client().name(), arguments, log);
        return finish(child);
    }

    // Only flows that the name of their address lets through reach `port`:
    // an allow or a deny for the test's domain, the opposite for the rest.
    void decideByName(std::int64_t port, Verdict forTheDomain) {
        const Verdict other = forTheDomain == Verdict::allow ? Verdict::deny : Verdict::allow;
        addRule(forTheDomain, AppMatch::any(), DestinationMatch::domain("svc.tvq.test"), port);
        addRule(other, AppMatch::any(), DestinationMatch::anything(), port);
    }

    // A DNS server's question to the test's resolvers, and connections
    // that are not about names, pass.
    void allowDnsAndPort(std::int64_t port) {
        addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::udp());
        addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), port);
    }

    // The daemon started again (its data in `name`): with the BPF program,
    // or without, as its unit runs it on a kernel that will not load it.
    void restartDaemon(bool bpf, const std::string& name) {
        daemon.reset();
        std::string whyNot;
        const auto through = withOrWithoutBpf(bpf, whyNot);
        ASSERT_TRUE(through) << whyNot;
        daemon = Daemon::start(*pair, scratch.path / name, whyNot, {}, 60s, *through);
        ASSERT_TRUE(daemon) << whyNot;
    }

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

} // namespace tervanquil::daemontest
