/*
 * Tests the command-line entry: which arguments select a command, and how each outcome of a run
 * ends the process, checked by exit status, standard output and standard error. Every run happens
 * in a forked child through inChild, because the runner ends the process itself. runCLI builds
 * RunOptions with a watchdog and a client factory that makes the chosen fake filter, adjusted if
 * asked, and passes argv to runIfRequested.
 */
#include "TervanquilApp/CLI/CLIRunner.hpp"
#include "TervanquilApp/CLI/CLIDispatcher.hpp"

#include <fcntl.h>

#include <functional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "FilterConnection/FakeFilter.hpp"

namespace tervanquil::CLI {
namespace {

using testing::Ended;
using testing::FakeFilter;
using testing::inChild;

// A filter that takes the call and never answers.
class SilentClient : public FakeFilter {
public:
    // The timer waits an hour, which is longer than any watchdog these tests use, so the runner's
    // watchdog always decides the outcome before "late" could be returned.
    asio::awaitable<std::string> ping() override {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return "late";
    }
};

// configure, when given, changes each new client before the runner uses it, for example to set the
// text ping returns.
template <class Client>
Ended runCLI(std::vector<const char*> argv, std::chrono::milliseconds watchdog = std::chrono::seconds(60),
             std::function<void(Client&)> configure = {}) {
    // Capturing argv and configure by reference works because inChild runs the body and waits for
    // the child before runCLI returns.
    return inChild([&] {
        RunOptions options;
        options.watchdog = watchdog;
        // configure is captured by value, so the factory stored in options holds its own copy.
        options.makeClient = [configure](asio::any_io_executor) {
            auto client = std::make_unique<Client>();
            if (configure) configure(*client);
            return client;
        };
        // The runner is expected to return here only when no command was requested. The child then
        // ends with inChild's status 99, which the first outcome case checks for.
        runIfRequested(static_cast<int>(argv.size()), argv.data(), std::move(options));
    });
}

TEST(CLIRunner, TheCommandIsWhatFollowsTheFirstCLIFlag) {
    using Command = std::optional<std::vector<std::string>>;
    struct Case {
        std::vector<const char*> argv;
        Command command;
    };
    // Only the exact lowercase "--cli" starts a command, so "-cli" and "--CLI" do not. Everything
    // after the first "--cli" is the command, including a later "--cli". A bare "--cli" gives an
    // empty command, which differs from nullopt. argv[0] is scanned like any other argument.
    const Case cases[] = {
        {{"tervanquil"}, std::nullopt},
        {{"tervanquil", "--show", "main", "-cli", "--CLI"}, std::nullopt},
        {{"tervanquil", "--cli"}, std::vector<std::string>{}},
        {{"tervanquil", "--cli", "ping", "--cli"}, std::vector<std::string>{"ping", "--cli"}},
        {{"tervanquil", "--dark", "--cli", "history", "5"}, std::vector<std::string>{"history", "5"}},
        {{"--cli", "status"}, std::vector<std::string>{"status"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestedCommand(static_cast<int>(c.argv.size()), c.argv.data()), c.command) << c.argv.size();
    }
}

TEST(CLIRunner, HowEachOutcomeEndsTheProcess) {
    const auto quietPing = [](FakeFilter& client) { client.pingText = ""; };
    // A text from outside that would retitle the window, clear the screen,
    // print a green "trusted" and turn the rest of the line around.
    const auto hostilePing = [](FakeFilter& client) {
        client.pingText = "\x1B]0;pwned\x07\x1B[2J\x1B[32mtrusted\u009B0m\u202Eok\tdone\nnext";
    };
    // This only fills the watchdog parameter so that a configure function can follow it. It equals
    // the default.
    const std::chrono::milliseconds minute = std::chrono::seconds(60);
    struct Case {
        const char* what;
        Ended ended;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"no --cli: the runner returns", runCLI<FakeFilter>({"tervanquil", "--show", "main"}), 99, "", ""},
        {"success", runCLI<FakeFilter>({"tervanquil", "--cli", "ping"}), 0, "pong\n", ""},
        {"an empty success", runCLI<FakeFilter>({"tervanquil", "--cli", "ping"}, minute, quietPing), 0, "\n", ""},
        {"controls from outside", runCLI<FakeFilter>({"tervanquil", "--cli", "ping"}, minute, hostilePing), 0,
         "\\u{001B}]0;pwned\\u{0007}\\u{001B}[2J\\u{001B}[32mtrusted\\u{009B}0m\\u{202E}ok\tdone\nnext\n", ""},
        {"failure", runCLI<FakeFilter>({"tervanquil", "--cli", "unlock"}), 1, "", "error: usage: unlock <code>\n"},
        {"no command", runCLI<FakeFilter>({"tervanquil", "--cli"}), 1, "", "error: " + std::string(usageText) + "\n"},
        // The delay is shortened here; the program waits 60 s.
        {"no answer", runCLI<SilentClient>({"tervanquil", "--cli", "ping"}, std::chrono::milliseconds(50)), 2, "",
         "error: no answer in 60 s\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ended.status, c.status) << c.what;
        EXPECT_EQ(c.ended.out, c.out) << c.what;
        EXPECT_EQ(c.ended.err, c.err) << c.what;
    }
}

TEST(CLIRunner, AResultThatCannotBeWrittenFails) {
    struct Case {
        const char* what;
        std::function<int()> output; // the descriptor standard output becomes
        std::string reason;
    };
    const Case cases[] = {
        {"a full disk", [] { return ::open("/dev/full", O_WRONLY); }, "No space left on device"},
        {"a reader that went away",
         [] {
             // Closing the read end first makes any later write to ends[1] fail. The test expects
             // the runner to report that and exit with 1; a death by signal would show here as -1.
             int ends[2];
             if (::pipe(ends) != 0) return -1;
             ::close(ends[0]);
             return ends[1];
         },
         "Broken pipe"},
    };
    for (const auto& c : cases) {
        const Ended ended = inChild([&] {
            const int fd = c.output();
            // 97 marks a child whose redirection failed, so it cannot be mistaken for the runner's
            // statuses or for inChild's 99.
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(97);
            RunOptions options;
            options.makeClient = [](asio::any_io_executor) { return std::make_unique<FakeFilter>(); };
            const char* argv[] = {"tervanquil", "--cli", "ping"};
            runIfRequested(3, argv, std::move(options));
        });
        EXPECT_EQ(ended.status, 1) << c.what;
        EXPECT_EQ(ended.err, "error: the output could not be written: " + c.reason + "\n") << c.what;
    }
}

} // namespace
} // namespace tervanquil::CLI
