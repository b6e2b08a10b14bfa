#include "TervanquilApp/CLI/CLIRunner.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/CLI/CLIDispatcher.hpp"
#include "TervanquilApp/CLI/FilterCommands.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"

namespace tervanquil::CLI {

std::string printable(std::string_view text) {
    return replacingHidden(text, [](char32_t c) {
        return c == U'\n' || c == U'\t' ? std::string(1, static_cast<char>(c)) : literalEscape(c);
    });
}

namespace {

// printable() a piece at a time, each cut after a line break (a whole
// character, which no escape spans): a long output, the whole history, is
// not held a second time to be written. 0, or the errno of the write.
int writePrintable(int fd, std::string_view text) {
    constexpr std::size_t piece = 1 << 20;
    while (!text.empty()) {
        const std::size_t feed = text.size() <= piece ? std::string_view::npos : text.find('\n', piece);
        const std::size_t cut = feed == std::string_view::npos ? text.size() : feed + 1;
        if (const int error = orv::writeAll(fd, printable(text.substr(0, cut)))) return error;
        text.remove_prefix(cut);
    }
    return 0;
}

// The command's outcome and the watchdog race to end the process; only the
// first may print, so no result follows the watchdog's line or the reverse.
class Ending {
public:
    // `note`, when given, follows on standard error.
    void end(int fd, const std::string& text, int status, const std::string& note = {}) {
        if (claimed_.exchange(true)) return; // the other side is ending the process
        int error = writePrintable(fd, text);
        if (error == 0 && !note.empty()) error = writePrintable(STDERR_FILENO, note);
        // A result that never reached its reader (a full disk, a reader
        // that went away) is a failed command, not a success.
        if (error != 0 && status == 0) {
            orv::writeAll(STDERR_FILENO,
                          "error: the output could not be written: " + std::string(std::strerror(error)) + "\n");
            status = 1;
        }
        // No destructors: the other thread is still running.
        ::_exit(status);
    }

private:
    std::atomic<bool> claimed_{false};
};

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// A change in force but not saved yet is neither a success nor a failure:
// its line, the filter's words on standard error, and a status of its own.
bool endNotSaved(Ending& ending, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NotSaved& notSaved) {
        ending.end(STDOUT_FILENO, notSaved.done() + "\n", notSavedStatus,
                   "warning: " + std::string(notSaved.what()) + "\n");
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

std::optional<std::vector<std::string>> requestedCommand(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--cli") return std::vector<std::string>(argv + i + 1, argv + argc);
    }
    return std::nullopt;
}

void runIfRequested(int argc, const char* const* argv, RunOptions options) {
    auto command = requestedCommand(argc, argv);
    if (!command) return;
    // A closed pipe must show as a failed write, not end the process
    // silently with a signal.
    ::signal(SIGPIPE, SIG_IGN);

    auto ending = std::make_shared<Ending>();

    asio::io_context commandContext;
    auto commandWork = asio::make_work_guard(commandContext);
    auto executor = commandContext.get_executor();
    auto makeClient = std::move(options.makeClient);
    asio::co_spawn(
        commandContext,
        [executor, makeClient, command = std::move(*command)]() mutable -> asio::awaitable<std::string> {
            const auto client = makeClient(executor);
            co_return co_await run(std::move(command), *client);
        },
        [ending](std::exception_ptr failure, std::string text) {
            if (failure && endNotSaved(*ending, failure)) return;
            if (failure) {
                ending->end(STDERR_FILENO, "error: " + describe(failure) + "\n", 1);
            } else {
                text += '\n';
                ending->end(STDOUT_FILENO, text, 0);
            }
        });
    std::thread commandThread([&commandContext] { commandContext.run(); });

    // This thread only keeps time: the command may wait on the filter for
    // ever, and the process must still end.
    asio::io_context mainContext;
    auto mainWork = asio::make_work_guard(mainContext);
    asio::steady_timer watchdog(mainContext, options.watchdog);
    watchdog.async_wait([ending](const std::error_code&) {
        ending->end(STDERR_FILENO, "error: no answer in 60 s\n", 2);
    });
    mainContext.run();
    ::_exit(1); // not reached: the context has work until the process ends
}

} // namespace tervanquil::CLI
