// The prompt end to end with the real application: the real tervanquil-filter
// in ask mode intercepts a client's TCP connect inside namespaces of the
// test's own, the real `tervanquil` on an X display of the test's own is the
// application the filter asks, and the test answers in its panel window with
// the keys a user would press. Needs root, Xvfb and xdotool; skipped with the
// reason otherwise. Every process it starts is stopped when a case ends,
// passed or failed.

#include "../../../Filter/tests/Daemon/DaemonHarness.hpp"

#include <TervanquilCore/Model/ConnectionRecord.hpp>
#include <TervanquilCore/Model/PromptAnswer.hpp>
#include <TervanquilCore/Model/Rule.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tervanquil::prompttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::Child;
using daemontest::commandOutput;
using daemontest::NamespacePair;

constexpr const char* serverName = "web.svc.tvq.test";
// The panel's window title, which is how the test finds it on the display.
constexpr const char* panelTitle = "Connections Waiting";

fs::path appExecutable() {
    const fs::path file(TERVANQUIL_APP_EXECUTABLE);
    return fs::exists(file) ? file : fs::path();
}

fs::path onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const fs::path candidate = fs::path(directory) / program;
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Ends a program the way its desktop session would (SIGTERM, so the X server
// removes its socket and lock file), killing it only when it does not go.
void stop(std::unique_ptr<Child>& child) {
    if (!child) return;
    if (child->running()) {
        child->signal(SIGTERM);
        child->wait(10s);
    }
    child.reset();
}

class PromptInApplication : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "Skipped: needs root (network namespaces, the filter's packet queue and rules)";
        xvfb = onPath("Xvfb");
        if (xvfb.empty()) GTEST_SKIP() << "Skipped: Xvfb is not installed";
        if (onPath("xdotool").empty()) GTEST_SKIP() << "Skipped: xdotool is not installed";
        if (daemontest::probeExecutable().empty() || daemontest::serverExecutable().empty() ||
            daemontest::filterExecutable().empty() || appExecutable().empty())
            GTEST_SKIP() << "Skipped: the programs are not built";

        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        server = std::make_unique<Child>(
            pair->server().name(),
            std::vector<std::string>{daemontest::serverExecutable().string(), "--port", "7601", "--port", "7602",
                                     "--name", std::string(serverName) + "=" + NamespacePair::serverAddress4},
            scratch.path / "server.log");
        ASSERT_TRUE(server->waitForOutput("ready", 10s)) << server->output();
        daemon = daemontest::Daemon::start(*pair, scratch.path, whyNot);
        ASSERT_TRUE(daemon) << whyNot;
        daemon->call(daemon->client().setMode(FilterMode::ask()));
        // The probe's name lookup passes without a question.
        Rule dns;
        dns.id = UUID::random();
        dns.port = 53;
        dns.transport = Transport::udp();
        daemon->call(daemon->client().addRule(dns));

        ASSERT_NO_FATAL_FAILURE(startDisplay());
        startApplication();
    }

    void TearDown() override {
        if (HasFailure()) {
            if (app) std::cerr << "application output:\n" << app->output();
            if (daemon) std::cerr << "daemon output:\n" << daemon->process().output();
        }
        stop(app);
        stop(windowManager);
        stop(display);
        daemon.reset();
        server.reset();
        pair.reset();
    }

    // Xvfb on the first free display number, which it writes to the file
    // behind its standard output; openbox on it when installed, as on a
    // desktop.
    void startDisplay() {
        display = std::make_unique<Child>(
            "", std::vector<std::string>{xvfb.string(), "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            scratch.path / "xvfb.log");
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (displayName.empty() && std::chrono::steady_clock::now() < end && display->running()) {
            std::istringstream lines(display->output());
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) displayName = ":" + line;
            if (displayName.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(displayName.empty()) << "Xvfb did not start: " << display->output();

        home = scratch.path / "home";
        fs::create_directories(home / ".config" / "kestrelmoor");
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        // The first-start notice counts as accepted, so the application
        // answers questions as soon as it runs. The question's time-out is
        // the application's setting, which it gives the filter when it
        // connects.
        std::ofstream(home / ".config" / "kestrelmoor" / "Tervanquil.conf")
            << "[General]\nRiskNoticeAcceptedAt=test\nPromptTimeoutSeconds=30\nPromptFallback=deny\n";

        if (const auto openbox = onPath("openbox"); !openbox.empty()) {
            windowManager = std::make_unique<Child>("", std::vector<std::string>{openbox.string()},
                                                    scratch.path / "openbox.log", desktopEnvironment());
            // Windows mapped before the manager runs would stay unmanaged.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(50ms);
        }
    }

    // What a desktop session gives the application, all of it under the
    // test's scratch directory: no settings, data or desktop bus of the
    // machine's.
    std::vector<std::string> desktopEnvironment() const {
        return {"DISPLAY=" + displayName,
                "QT_QPA_PLATFORM=xcb",
                "HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "runtime" / "no-bus").string()};
    }

    void startApplication() {
        auto environment = desktopEnvironment();
        for (const auto& variable : daemon->environment()) environment.push_back(variable);
        app = std::make_unique<Child>("", std::vector<std::string>{appExecutable().string()}, scratch.path / "app.log",
                                      environment);
    }

    // An X client command run against the test's display.
    std::string x(const std::string& command) const {
        return commandOutput("DISPLAY=" + displayName + " " + command + " 2>/dev/null");
    }

    // The panel's window id, or empty while it is not shown.
    std::string panelWindow() const {
        const std::string found = x(std::string("xdotool search --onlyvisible --name '^") + panelTitle + "$'");
        return found.substr(0, found.find('\n'));
    }

    std::unique_ptr<Child> connect(int port) {
        return std::make_unique<Child>(
            pair->client().name(),
            std::vector<std::string>{daemontest::probeExecutable().string(), "tcp", serverName, std::to_string(port),
                                     "--dns", NamespacePair::serverAddress4, "--wait", "25"},
            scratch.path / ("probe-" + std::to_string(probes++) + ".log"));
    }

    // A connect to `port` that the application's panel asks about, held by
    // the filter. The application registers for questions a moment after it
    // starts; until then the harness's own registration takes them, and
    // refuses them once, and the connect is made again.
    std::unique_ptr<Child> askedInPanel(int port) {
        const auto end = std::chrono::steady_clock::now() + 40s;
        std::size_t takenByHarness = daemon->questions().waitFor(0, 0ms).size();
        while (std::chrono::steady_clock::now() < end && app->running()) {
            auto held = connect(port);
            while (held->running() && std::chrono::steady_clock::now() < end) {
                panel = panelWindow();
                if (!panel.empty()) return held;
                const auto asked = daemon->questions().waitFor(takenByHarness + 1, 200ms).size();
                if (asked > takenByHarness) {
                    takenByHarness = asked;
                    daemon->questions().answer(port, Verdict::deny);
                }
            }
            held->wait(30s);
        }
        return nullptr;
    }

    // As a user does: a click into the panel (on the application's icon at
    // its top left, which does nothing) gives it the keyboard, which the
    // panel did not take when it came up; then the key.
    void press(const char* key) {
        x("xdotool mousemove --window " + panel + " 35 30 click 1");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (x("xdotool getwindowfocus") != panel && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        x(std::string("xdotool key ") + key);
    }

    static std::string finish(Child& child) {
        child.wait(30s);
        return daemontest::probeOutcome(child.output());
    }

    // The filter's record of the probe's connection, by the probe's process.
    std::optional<ConnectionRecord> recordOf(const Child& probe) {
        // The record is written just after the verdict.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& record : daemon->call(daemon->client().history(50)))
                if (record.flow.process.pid == probe.pid()) return record;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Whether the filter holds a rule matching what the panel's answer,
    // with its default choices (always, this host and port), stands for.
    bool holdsRuleFor(const ConnectionRecord& record) {
        PromptAnswer answer;
        answer.verdict = record.verdict;
        answer.lifetime = PromptAnswer::Lifetime::always;
        answer.scope = PromptAnswer::Scope::hostAndPort;
        const auto expected = answer.makeRule(record.flow, record.flow.date);
        if (!expected) return false;
        for (const Rule& rule : daemon->call(daemon->client().rules()))
            if (rule.verdict == expected->verdict && rule.app == expected->app &&
                rule.destination == expected->destination && rule.port == expected->port &&
                rule.duration.kind == RuleDuration::Kind::always)
                return true;
        return false;
    }

    daemontest::ScratchDirectory scratch;
    fs::path xvfb, home;
    std::string displayName, panel;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Child> server;
    std::unique_ptr<daemontest::Daemon> daemon;
    std::unique_ptr<Child> display, windowManager, app;
    int probes = 0;
};

TEST_F(PromptInApplication, ReturnInThePanelAllowsAndTheFilterKeepsTheRule) {
    auto held = askedInPanel(7601);
    ASSERT_TRUE(held) << "the application's panel shows the question";
    EXPECT_TRUE(held->running()) << "the connect waits for the answer";

    press("Return");
    EXPECT_EQ(finish(*held), "connected") << held->output();
    const auto record = recordOf(*held);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->verdict, Verdict::allow);
    EXPECT_EQ(record->reason.kind, Reason::Kind::promptAnswer);
    EXPECT_TRUE(holdsRuleFor(*record));

    // The same host and port again: the new rule decides, nobody is asked.
    const auto askedBefore = daemon->questions().waitFor(0, 0ms).size();
    auto again = connect(7601);
    EXPECT_EQ(finish(*again), "connected") << again->output();
    EXPECT_EQ(panelWindow(), "") << "the panel is gone and stays away";
    EXPECT_EQ(daemon->questions().waitFor(0, 0ms).size(), askedBefore);
}

TEST_F(PromptInApplication, EscapeInThePanelDeniesAndTheFilterKeepsTheRule) {
    auto held = askedInPanel(7602);
    ASSERT_TRUE(held) << "the application's panel shows the question";

    press("Escape");
    EXPECT_EQ(finish(*held), "refused") << held->output();
    const auto record = recordOf(*held);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->verdict, Verdict::deny);
    EXPECT_EQ(record->reason.kind, Reason::Kind::promptAnswer);
    EXPECT_TRUE(holdsRuleFor(*record));
}

TEST_F(PromptInApplication, BlockingEverythingFromTheCommandLineEmptiesThePanel) {
    std::vector<std::unique_ptr<Child>> held;
    held.push_back(askedInPanel(7601));
    ASSERT_TRUE(held.front()) << "the application's panel shows the question";
    const auto askedOfHarness = daemon->questions().waitFor(0, 0ms).size();
    held.push_back(connect(7602));
    held.push_back(connect(7603));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (daemon->call(daemon->client().status()).flowsPending < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(daemon->call(daemon->client().status()).flowsPending, 3);
    EXPECT_EQ(daemon->questions().waitFor(0, 0ms).size(), askedOfHarness) << "the application was asked";

    auto environment = desktopEnvironment();
    for (const auto& variable : daemon->environment()) environment.push_back(variable);
    Child cli("", {appExecutable().string(), "--cli", "mode", "block"}, scratch.path / "cli.log", environment);
    cli.wait(30s);
    EXPECT_NE(cli.output().find("mode set: block"), std::string::npos) << cli.output();

    for (auto& probe : held) EXPECT_EQ(finish(*probe), "refused") << probe->output();
    EXPECT_EQ(daemon->call(daemon->client().status()).flowsPending, 0);
    const auto gone = std::chrono::steady_clock::now() + 15s;
    while (!panelWindow().empty() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(panelWindow(), "") << "the withdrawn questions left the panel";
}

} // namespace
} // namespace tervanquil::prompttest
