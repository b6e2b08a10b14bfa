/*
 * Tests the filter and sysext commands against a fake systemctl. The tests check the calls each
 * word makes, the text it prints, and how systemctl failures, a missing systemd and an unknown
 * word are reported. FakeSystem builds a SystemControl whose callbacks record each systemctl call
 * as one space-joined line and each pause as "pause N". Each call is answered from a map keyed by
 * the call's first argument. run() drives one command coroutine on its own io_context and keeps
 * its text or its exception's message. filterServing is checked against a real Unix socket that
 * this test process listens on.
 */
#include "TervanquilApp/CLI/SystemCommands.hpp"

#include "TestSupport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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
    // Keyed by a call's first argument, such as "stop" or "enable", so one answer serves every
    // call with that word; a word with no entry gets a default ProcessOutput, which the sysext
    // cases expect to read as status 0.
    std::map<std::string, orv::ProcessOutput> answers;
    std::vector<std::string> calls;
    bool systemd = true;

    SystemControl control() {
        SystemControl control;
        control.systemdRunning = [this] { return systemd; };
        control.filterPath = "/usr/sbin/tervanquil-filter";
        control.systemctl = [this](std::vector<std::string> arguments) -> asio::awaitable<orv::ProcessOutput> {
            std::string call;
            // Joins with single spaces: {"stop", "tervanquil-filter.service"} becomes "stop
            // tervanquil-filter.service", the form the expected call lists use.
            for (const auto& argument : arguments) call += (call.empty() ? "" : " ") + argument;
            calls.push_back(call);
            const auto answer = answers.find(arguments.front());
            co_return answer == answers.end() ? orv::ProcessOutput{} : answer->second;
        };
        // Never waits; it only leaves a record, so a restart's "pause 2" shows between its stop
        // and its start without slowing the test.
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

// Same shape as runCommand, but over a command coroutine already built from a word list and a
// SystemControl.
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
    // Each row gives the command, its word, the systemctl calls expected in order, and the printed
    // text; restart is a stop, a 2-second pause and a start, and remove and uninstall make the
    // same call.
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
        // A fresh FakeSystem per row, so one row's calls never show up in the next row's list.
        FakeSystem system;
        const std::string command = c.command;
        // Either branch only builds the awaitable; the fake's calls happen inside run(), while
        // system is still alive.
        const auto outcome = run(command == "filter" ? filterSwitch({c.word}, system.control())
                                                     : systemExtension({c.word}, system.control()));
        EXPECT_TRUE(outcome.succeeded) << c.command << " " << c.word << ": " << outcome.text;
        EXPECT_EQ(outcome.text, c.printed) << c.command << " " << c.word;
        EXPECT_EQ(system.calls, c.calls) << c.command << " " << c.word;
    }
}

TEST(SystemCommands, FailuresCarrySystemctlsOwnWordsAndStopTheCommand) {
    FakeSystem system;
    // A status of 1 with systemctl's message on standard error; the expected failure text is that
    // message without its final newline.
    system.answers["stop"] = {1, "", "Failed to stop tervanquil-filter.service: Interactive authentication required.\n"
                                     "See system logs and 'systemctl status tervanquil-filter.service' for details.\n"};
    const auto restart = run(filterSwitch({"restart"}, system.control()));
    EXPECT_FALSE(restart.succeeded);
    EXPECT_EQ(restart.text, "Failed to stop tervanquil-filter.service: Interactive authentication required.\n"
                            "See system logs and 'systemctl status tervanquil-filter.service' for details.");
    // The second half of a restart is not tried after the first failed.
    EXPECT_EQ(system.calls, std::vector<std::string>{"stop tervanquil-filter.service"});

    // Status 4 with no output gives a message naming the status. On the disable answer, the fourth
    // field makes a status of 0 read as no answer in time. system is reused, so calls keep piling
    // up here but are no longer checked.
    system.answers["enable"] = {4, "", ""};
    EXPECT_EQ(run(systemExtension({"install"}, system.control())).text, "systemctl ended with status 4");
    system.answers["disable"] = {0, "", "", true};
    EXPECT_EQ(run(systemExtension({"remove"}, system.control())).text, "systemctl gave no answer in time");
}

TEST(SystemCommands, TheLinksSystemctlReportsAreNotTheFailure) {
    FakeSystem system;
    // Standard error holds a "Created symlink" line and then the job's failure line; only the
    // failure line is expected as the text.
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
        // With systemd reported as not running, neither command may touch systemctl; both must
        // fail with instructions for doing it by hand.
        system.systemd = false;
        const auto outcome = run(std::string(command) == "filter" ? filterSwitch({"on"}, system.control())
                                                                  : systemExtension({"install"}, system.control()));
        EXPECT_FALSE(outcome.succeeded) << command;
        EXPECT_NE(outcome.text.find("systemd is not running"), std::string::npos) << outcome.text;
        EXPECT_NE(outcome.text.find("As root (for example with sudo), start the filter with /usr/sbin/tervanquil-filter"),
                  std::string::npos)
            << outcome.text;
        // The log as it is: the journal's, else standard error, kept in a
        // file only root reads.
        EXPECT_NE(outcome.text.find("where no journal runs, logs to standard error; to keep its log in a file only root "
                                    "may read, and outliving the terminal: sh -c 'trap \"\" HUP; umask 027; "
                                    "/usr/sbin/tervanquil-filter </dev/null "
                                    ">>/var/log/tervanquil-filter.log 2>&1 &')"),
                  std::string::npos)
            << outcome.text;
        // The systemd check comes before any systemctl call, so none was recorded.
        EXPECT_TRUE(system.calls.empty()) << command;
    }
    // Stopping or removing asks for the stop of the one filter that serves
    // this computer, by its pid, not for a start.
    FakeSystem system;
    system.systemd = false;
    auto control = system.control();
    // servingFilter is replaced to name pid 4321; the off text must give kill -TERM with that pid
    // and say nothing of pidof or of starting.
    control.servingFilter = [] { return std::optional<pid_t>(4321); };
    const auto off = run(filterSwitch({"off"}, control));
    EXPECT_NE(off.text.find("As root (for example with sudo), stop the filter that serves this computer (pid 4321) "
                            "with: kill -TERM 4321 (it takes its rules out as it ends)."),
              std::string::npos)
        << off.text;
    EXPECT_EQ(off.text.find("pidof"), std::string::npos) << off.text;
    EXPECT_EQ(off.text.find("start the filter"), std::string::npos) << off.text;
    // With no serving filter, the text says so and names no kill command.
    control.servingFilter = [] { return std::optional<pid_t>(); };
    const auto none = run(filterSwitch({"off"}, control));
    EXPECT_NE(none.text.find("No filter serves this computer now"), std::string::npos) << none.text;
    EXPECT_EQ(none.text.find("kill"), std::string::npos) << none.text;
}

// The filter to stop by hand is the process listening at the socket, as
// the kernel recorded it; a socket nobody listens at names nobody.
TEST(SystemCommands, TheFilterServingASocketIsTheProcessListeningThere) {
    platformkit::testing::TempDir directory;
    const auto path = directory.path() / "filter.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zeroed and the copy stops one byte short of sun_path's size, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The listener is this test process, so the answer must be its own pid.
    EXPECT_EQ(filterServing(path), std::optional<pid_t>(::getpid()));
    ::close(listener);
    // After close nobody listens, so the same path names no one, and neither does a path where no
    // socket was ever made.
    EXPECT_EQ(filterServing(path), std::nullopt);
    EXPECT_EQ(filterServing(directory.path() / "none.sock"), std::nullopt);
}

TEST(SystemCommands, OnlyTheRemovalWordsRemove) {
    FakeSystem system;
    // A near miss of "install" is refused and makes no systemctl call.
    const auto outcome = run(systemExtension({"instal"}, system.control()));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(system.calls.empty());
}

} // namespace
} // namespace tervanquil::CLI
