// The Applications section against the real filter daemon in development
// mode: allow, deny and "until it quits" for a program the catalogue found
// running, and the last rule gone once that program has ended.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include "FilterConnection/RunningFilter.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/Applications/ApplicationsView.hpp"
#include "TervanquilApp/Catalog/AppCatalog.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilCore/Base/PackageIndex.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// Pumps the Qt event loop in 10 ms slices until the condition holds, and gives up with false after
// 20 seconds. The condition is checked before each slice, so one that is already true returns at
// once.
bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A program of the test's own, running until it is killed.
class Sleeper {
public:
    // In the child, exec replaces the process with the program and the argument 600. If exec
    // fails, the child exits at once with status 97 without running the parent's destructors. A
    // failed fork leaves pid_ at -1.
    explicit Sleeper(const std::filesystem::path& program) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(97);
        }
    }
    ~Sleeper() { end(); }
    // Kills and reaps the child once. Setting pid_ to -1 makes later calls, including the
    // destructor's, do nothing.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The whole-app rules of the filter for `path`, as "verdict duration".
std::vector<std::string> rulesFor(const FilterModel& model, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& rule : model.rules()) {
        if (rule.app.kind != AppMatch::Kind::path || rule.app.value != path) continue;
        std::string text = rule.verdict == Verdict::allow ? "allow" : "deny";
        if (rule.duration.kind == RuleDuration::Kind::untilAppQuits) text += " while " + std::to_string(rule.duration.pid);
        out.push_back(text);
    }
    return out;
}

TEST(ApplicationsAgainstFilter, AllowDenyAndUntilItQuits) {
    platformkit::testing::TempDir directory;
    const auto root = directory.path();
    std::filesystem::create_directories(root / "sockets");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "applications");
    // The filter is started with this single-line JSON file of flows.
    const auto flows = root / "flows.jsonl";
    std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                         << "\n";
    testing::RunningFilter filter(root, flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    // The program: a copy of sleep with a desktop entry of its own.
    const auto program = root / "bin" / "sleeper";
    // Copied so the catalogue finds a program path inside the test's own bin directory, matched by
    // the desktop entry's Exec line.
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
    std::ofstream(root / "applications" / "sleeper.desktop")
        << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" << program.string() << " %U\n";
    Sleeper sleeper(program);
    ASSERT_GT(sleeper.pid(), 0);

    platformkit::testing::Loop connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr,
                                                 FilterClient::Options{root / "sockets", true});
    {
        // The model and catalogue live in this block, so they are destroyed before the filter
        // stops and the client is reset.
        FilterModel model(*client, connection.executor(), FilterModel::Options{false, false, {50ms, 20ms, 10s, 1}});
        AppCatalog::Options options;
        options.file = root / "data" / "known-apps.json";
        options.uid = ::geteuid();
        options.applicationDirectories = {root / "applications"};
        options.programSearchPath = {root / "bin"};
        options.packages = [] { return std::make_shared<PackageIndex>(); };
        AppCatalog catalog(options);
        // The scan is repeated until the freshly forked sleeper shows up, since the child may not
        // have exec'd yet.
        ASSERT_TRUE(processUntil([&] {
            catalog.scanRunning();
            return !catalog.processIds(program.string()).empty();
        })) << "the sleeper was not found running";
        // Exactly one process, the sleeper, must be recorded for that path.
        ASSERT_EQ(catalog.processIds(program.string()), std::vector<std::int32_t>{sleeper.pid()});

        ApplicationsView view(model, catalog);
        model.start();
        model.watch();
        // Waits until the model reaches the filter and holds at least one rule before any action
        // is taken.
        ASSERT_TRUE(processUntil([&] { return model.reachable() && !model.rules().empty(); })) << filter.log();

        // Each action is found by object name in a menu filled for the selected program, and it
        // must exist and be enabled before it is triggered. An ASSERT inside this lambda leaves
        // only the lambda, not the test.
        auto act = [&](const char* name) {
            view.setSelection({program.string()});
            QMenu menu;
            view.fillActions(menu, view.selectedApps());
            auto* action = menu.findChild<QAction*>(name);
            ASSERT_NE(action, nullptr) << name;
            ASSERT_TRUE(action->isEnabled()) << name;
            action->trigger();
        };
        const std::string path = program.string();
        const std::string untilQuit = "allow while " + std::to_string(sleeper.pid());

        act("allow");
        EXPECT_TRUE(processUntil([&] { return rulesFor(model, path) == std::vector<std::string>{"allow"}; }))
            << filter.log();
        act("deny");
        EXPECT_TRUE(processUntil([&] { return rulesFor(model, path) == std::vector<std::string>{"deny"}; }))
            << filter.log();
        // After each action exactly one rule for the path remains, so each verdict replaces the
        // one before it.
        act("allowUntilQuit");
        EXPECT_TRUE(processUntil([&] { return rulesFor(model, path) == std::vector<std::string>{untilQuit}; }))
            << filter.log();
        EXPECT_FALSE(model.lastError()) << model.lastError()->toStdString();

        // The filter drops the rule once the program has ended.
        sleeper.end();
        EXPECT_TRUE(processUntil([&] { return rulesFor(model, path).empty(); })) << filter.log();
    }
    // The client outlives every operation on it: with the filter gone they
    // end fast.
    filter.stop();
    // Drained after the filter stops and before the client is destroyed, so the pending operations
    // finish against a client that still exists.
    connection.drain();
    client.reset();
}

} // namespace
} // namespace tervanquil
