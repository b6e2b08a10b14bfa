#include "TervanquilApp/CLI/SystemCommands.hpp"

#include <exception>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tervanquil::CLI {
namespace {

// systemctl as a list of calls, each answered with the output set for its
// first word (success when none is set); the pause only records its length.
struct FakeSystem {
    std::map<std::string, orv::ProcessOutput> answers;
    std::vector<std::string> calls;
    bool systemd = true;

    SystemControl control() {
        SystemControl control;
        control.systemdRunning = [this] { return systemd; };
        control.filterPath = "/usr/sbin/tervanquil-filter";
        control.systemctl = [this](std::vector<std::string> arguments) -> asio::awaitable<orv::ProcessOutput> {
            std::string call;
            for (const auto& argument : arguments) call += (call.empty() ? "" : " ") + argument;
            calls.push_back(call);
            const auto answer = answers.find(arguments.front());
            co_return answer == answers.end() ? orv::ProcessOutput{} : answer->second;
        };
        control.pause = [this](std::chrono::seconds pause) -> asio::awaitable<void> {
            calls.push_back("pause " + std::to_string(pause.count()));
            co_return;
        };
        return control;
    }
};

struct Outcome {
    bool succeeded = false;
    std::string text;
};

Outcome run(asio::awaitable<std::string> command) {
    asio::io_context context;
    Outcome outcome;
    asio::co_spawn(context, std::move(command), [&outcome](std::exception_ptr failure, std::string text) {
        if (!failure) {
            outcome = {true, std::move(text)};
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            outcome = {false, error.what()};
        }
    });
    context.run();
    return outcome;
}

TEST(SystemCommands, EachWordRunsItsSystemctlCallsAndPrintsThePartsText) {
    struct Case {
        const char* command;
        const char* word;
        std::vector<std::string> calls;
        const char* printed;
    };
    const Case cases[] = {
        {"filter", "off", {"stop tervanquil-filter.service"}, "filter off done"},
        {"filter", "on", {"start tervanquil-filter.service"}, "filter on done"},
        {"filter", "restart", {"stop tervanquil-filter.service", "pause 2", "start tervanquil-filter.service"},
         "filter restart done"},
        {"sysext", "install", {"enable --now tervanquil-filter.service"}, "filter service request finished (0)"},
        {"sysext", "remove", {"disable --now tervanquil-filter.service"}, "filter service request finished (0)"},
        {"sysext", "uninstall", {"disable --now tervanquil-filter.service"}, "filter service request finished (0)"},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        const std::string command = c.command;
        const auto outcome = run(command == "filter" ? filterSwitch({c.word}, system.control())
                                                     : systemExtension({c.word}, system.control()));
        EXPECT_TRUE(outcome.succeeded) << c.command << " " << c.word << ": " << outcome.text;
        EXPECT_EQ(outcome.text, c.printed) << c.command << " " << c.word;
        EXPECT_EQ(system.calls, c.calls) << c.command << " " << c.word;
    }
}

TEST(SystemCommands, FailuresCarrySystemctlsOwnWordsAndStopTheCommand) {
    FakeSystem system;
    system.answers["stop"] = {1, "", "Failed to stop tervanquil-filter.service: Interactive authentication required.\n"
                                     "See system logs and 'systemctl status tervanquil-filter.service' for details.\n"};
    const auto restart = run(filterSwitch({"restart"}, system.control()));
    EXPECT_FALSE(restart.succeeded);
    EXPECT_EQ(restart.text, "Failed to stop tervanquil-filter.service: Interactive authentication required.\n"
                            "See system logs and 'systemctl status tervanquil-filter.service' for details.");
    // The second half of a restart is not tried after the first failed.
    EXPECT_EQ(system.calls, std::vector<std::string>{"stop tervanquil-filter.service"});

    system.answers["enable"] = {4, "", ""};
    EXPECT_EQ(run(systemExtension({"install"}, system.control())).text, "systemctl ended with status 4");
    system.answers["disable"] = {0, "", "", true};
    EXPECT_EQ(run(systemExtension({"remove"}, system.control())).text, "systemctl gave no answer in time");
}

TEST(SystemCommands, TheLinksSystemctlReportsAreNotTheFailure) {
    FakeSystem system;
    system.answers["enable"] = {1, "",
                                "Created symlink /etc/systemd/system/multi-user.target.wants/tervanquil-filter.service "
                                "\u2192 /lib/systemd/system/tervanquil-filter.service.\n"
                                "Job for tervanquil-filter.service failed because the control process exited with "
                                "error code.\n"};
    const auto install = run(systemExtension({"install"}, system.control()));
    EXPECT_FALSE(install.succeeded);
    EXPECT_EQ(install.text, "Job for tervanquil-filter.service failed because the control process exited with "
                            "error code.");
}

TEST(SystemCommands, WithoutSystemdNothingRunsAndTheFilterIsToBeStartedByHand) {
    for (const char* command : {"filter", "sysext"}) {
        FakeSystem system;
        system.systemd = false;
        const auto outcome = run(std::string(command) == "filter" ? filterSwitch({"on"}, system.control())
                                                                  : systemExtension({"install"}, system.control()));
        EXPECT_FALSE(outcome.succeeded) << command;
        EXPECT_NE(outcome.text.find("systemd is not running"), std::string::npos) << outcome.text;
        EXPECT_NE(outcome.text.find("As root (for example with sudo), start the filter with /usr/sbin/tervanquil-filter"),
                  std::string::npos)
            << outcome.text;
        EXPECT_TRUE(system.calls.empty()) << command;
    }
    // Stopping or removing asks for the stop, not for a start.
    FakeSystem system;
    system.systemd = false;
    const auto off = run(filterSwitch({"off"}, system.control()));
    EXPECT_NE(off.text.find("As root (for example with sudo), stop the filter with: kill -TERM"), std::string::npos)
        << off.text;
    EXPECT_EQ(off.text.find("start the filter"), std::string::npos) << off.text;
}

TEST(SystemCommands, OnlyTheRemovalWordsRemove) {
    FakeSystem system;
    const auto outcome = run(systemExtension({"instal"}, system.control()));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(system.calls.empty());
}

} // namespace
} // namespace tervanquil::CLI
