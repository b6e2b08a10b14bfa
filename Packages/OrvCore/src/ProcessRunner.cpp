/*
 * Runs a program to completion as an asio coroutine. The program is started with posix_spawn in
 * its own process group, with standard output and error on pipes and any input written whole
 * beforehand. A shared Run then holds the child's pidfd, both pipe readers and three timers, all
 * driven on one strand. awaitExit reaps the child, two readStream calls collect output up to a
 * byte limit per stream, and watchTimeout sends SIGTERM, then SIGKILL, if the time-out passes
 * first. The result carries the exit status, both outputs repaired to UTF-8, and whether the
 * time-out fired.
 */
#include "OrvCore/ProcessRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "OrvCore/FileIO.hpp"
#include "OrvCore/Locked.hpp"
#include "OrvCore/OnceFlag.hpp"
#include "OrvCore/UTF8.hpp"

#ifndef P_PIDFD
// Defined here when the system headers lack it, so that waitid can be given a pidfd.
#define P_PIDFD 3
#endif

extern char** environ;

namespace orv::ProcessRunner {
namespace {

using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::chrono::steady_clock::duration seconds(double value) {
    // Clamp so that a huge time-out cannot overflow the timer's clock.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    // Negative and NaN values become zero, since NaN fails every comparison: seconds(-5) and
    // seconds(NaN) both time out at once.
    if (!(value > 0)) value = 0;
    if (value > longest) value = longest;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

class OutputCollector {
public:
    explicit OutputCollector(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}

    void append(const char* data, std::size_t size, bool isError) {
        if (size == 0) return;
        std::lock_guard guard(lock_);
        auto& buffer = isError ? err_ : out_;
        auto held = static_cast<std::int64_t>(buffer.size());
        // Bytes past the limit are dropped, not refused. The readers keep draining the pipe, so
        // the child does not block on a full one.
        if (held >= limit_) return;
        auto room = static_cast<std::size_t>(limit_ - held);
        // With limit 10 and 8 bytes held, a 5-byte chunk adds only 2.
        buffer.append(data, size < room ? size : room);
    }

    std::pair<std::string, std::string> strings() {
        std::lock_guard guard(lock_);
        // A cut at the limit can split a multi-byte character, and repair turns the stray bytes
        // into U+FFFD.
        return {repairUTF8(out_), repairUTF8(err_)};
    }

private:
    std::mutex lock_;
    std::int64_t limit_;
    std::string out_;
    std::string err_;
};

// One child between launch and reaping. Everything but the collector and
// the time-out mark is touched only on the strand.
struct Run {
    Run(Strand strand_, pid_t pid_, int pidfd, int outFd, int errFd, std::int64_t limit)
        : strand(strand_),
          pid(pid_),
          exitWatch(strand_, pidfd),
          out(strand_, outFd),
          err(strand_, errFd),
          timeoutTimer(strand_),
          killTimer(strand_),
          drainTimer(strand_),
          collector(limit) {}

    // Until the child is reaped its process id cannot be reused, so only then
    // may its group be signalled by number; the child itself goes by pidfd.
    void signal(int number) {
        if (reaped) return;
        // The pidfd reaches the child itself even if it has left the group. -pid reaches the group
        // the spawn created, including descendants still in it.
        syscall(SYS_pidfd_send_signal, exitWatch.native_handle(), number, nullptr, 0);
        ::kill(-pid, number);
    }

    bool running() {
        if (reaped) return false;
        siginfo_t info{};
        // WNOWAIT checks the state without reaping, so awaitExit can still collect the status.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(exitWatch.native_handle()),
                     &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        // Under WNOHANG, si_pid stays 0 while the child has not exited.
        return info.si_pid == 0;
    }

    Strand strand;
    pid_t pid;
    bool reaped = false;
    // Counts the readers still running. The last one to finish cancels drainTimer, so awaitExit
    // stops waiting.
    int openReaders = 2;
    std::int32_t status = 0;
    asio::posix::stream_descriptor exitWatch;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
    asio::steady_timer timeoutTimer;
    asio::steady_timer killTimer;
    asio::steady_timer drainTimer;
    OutputCollector collector;
    OnceFlag once;
    Locked<bool> timedOut{false};
};

asio::awaitable<void> readStream(std::shared_ptr<Run> run, bool isError) {
    auto& stream = isError ? run->err : run->out;
    std::array<char, 16384> buffer;
    for (;;) {
        auto [error, size] = co_await stream.async_read_some(asio::buffer(buffer), tuple);
        // Data is stored before the error test, and the collector ignores an empty read.
        run->collector.append(buffer.data(), size, isError);
        // End of file arrives once every writer has closed its end, including descendants that
        // inherited it. The loop also ends when awaitExit cancels the stream.
        if (error) break;
    }
    if (--run->openReaders == 0) run->drainTimer.cancel();
}

asio::awaitable<void> awaitExit(std::shared_ptr<Run> run) {
    // A pidfd becomes readable when the child exits.
    co_await run->exitWatch.async_wait(asio::posix::stream_descriptor::wait_read, tuple);
    siginfo_t info{};
    // Reaps the child, which has already exited, blocking until done and retrying when
    // interrupted.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(run->exitWatch.native_handle()),
                    &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    run->reaped = true;
    run->status = info.si_status;  // the exit code, or the signal that ended it
    // Cancelling the timers ends watchTimeout, so no signal is sent after the child has exited.
    run->timeoutTimer.cancel();
    run->killTimer.cancel();

    if (run->openReaders > 0) {
        // Output may still be in flight, or a descendant may hold a pipe open. The readers get
        // drainLimit seconds before they are cancelled.
        run->drainTimer.expires_after(seconds(drainLimit));
        co_await run->drainTimer.async_wait(tuple);
        if (run->openReaders > 0) {
            std::error_code ignored;
            run->out.cancel(ignored);
            run->err.cancel(ignored);
        }
    }
}

asio::awaitable<void> watchTimeout(std::shared_ptr<Run> run, double timeout, double killDelay) {
    run->timeoutTimer.expires_after(seconds(timeout));
    auto [cancelled] = co_await run->timeoutTimer.async_wait(tuple);
    // An error code means awaitExit cancelled the timer. A child that has already exited is left
    // alone.
    if (cancelled || !run->running() || !run->once.claim()) co_return;
    // Set before signalling, so the result reports the time-out even when SIGTERM ends the child
    // at once.
    run->timedOut.setValue(true);
    run->signal(SIGTERM);
    run->killTimer.expires_after(seconds(killDelay));
    auto [killCancelled] = co_await run->killTimer.async_wait(tuple);
    // SIGKILL is sent only if the child outlives killDelay seconds after SIGTERM.
    if (!killCancelled && run->running()) run->signal(SIGKILL);
}

asio::awaitable<ProcessOutput> supervise(std::shared_ptr<Run> run, double timeout, double killDelay) {
    // Detached, so the result does not wait on it; awaitExit cancels its timers.
    asio::co_spawn(run->strand, watchTimeout(run, timeout, killDelay), asio::detached);
    // Completes only when the child is reaped and both streams have ended or been cancelled.
    co_await (awaitExit(run) && readStream(run, false) && readStream(run, true));
    auto [standardOutput, standardError] = run->collector.strings();
    co_return ProcessOutput{run->status, std::move(standardOutput), std::move(standardError),
                            run->timedOut.value()};
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

void closeBoth(int pipe[2]) {
    if (pipe[0] >= 0) ::close(pipe[0]);
    if (pipe[1] >= 0) ::close(pipe[1]);
}

}  // namespace

asio::awaitable<ProcessOutput> run(std::string path, std::vector<std::string> arguments,
                                   std::optional<std::map<std::string, std::string>> environment,
                                   double timeout, std::int64_t limit,
                                   std::optional<std::string> standardInput, double killDelay) {
    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(path);
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv[0] is the path itself. The pointers stay valid while argumentTexts lives, which covers
    // the spawn.
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    // With no map, the child inherits the caller's environment; an empty map gives it an empty
    // one.
    if (environment) {
        for (const auto& [key, value] : *environment) environmentTexts.push_back(key + "=" + value);
        for (auto& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
    }

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's ends out of the child. The dup2 actions give the child its own
    // copies on descriptors 0, 1 and 2, without the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        int error = errno;
        closeBoth(outPipe);
        closeBoth(errPipe);
        throw ProcessRunnerError::launchFailed(path + ": " + std::strerror(error));
    }

    // The whole input goes into the pipe before the child starts: nothing is
    // left to write later, so a child that stops reading early can neither
    // block us nor raise SIGPIPE here.
    int inPipe[2] = {-1, -1};
    if (standardInput) {
        int error = 0;
        if (standardInput->size() > inputLimit) {
            error = EFBIG;
        } else if (::pipe2(inPipe, O_CLOEXEC) != 0) {
            error = errno;
        } else {
            // A default pipe buffer cannot hold input over 64 KiB, so it is raised to inputLimit.
            if (standardInput->size() > 65536) ::fcntl(inPipe[1], F_SETPIPE_SZ, static_cast<int>(inputLimit));
            ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
            error = writeAll(inPipe[1], *standardInput);
            ::close(inPipe[1]);
            inPipe[1] = -1;
        }
        if (error != 0) {
            closeBoth(inPipe);
            closeBoth(outPipe);
            closeBoth(errPipe);
            throw ProcessRunnerError::launchFailed(path + ": its input cannot be handed over: " +
                                                   std::strerror(error));
        }
    }

    SpawnResources spawn;
    if (standardInput) {
        posix_spawn_file_actions_adddup2(&spawn.actions, inPipe[0], STDIN_FILENO);
    } else {
        // Without input the child reads /dev/null, not the caller's standard input.
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&spawn.actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, errPipe[1], STDERR_FILENO);
    // Its own process group, so that the time-out reaches what it started too;
    // default signal handling, whatever the caller ignores or blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 makes the child's own pid its group id, which kill(-pid) in Run::signal relies on.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setflags(&spawn.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int spawnError = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes,
                                   argv.data(), environment ? envp.data() : environ);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Closing the parent's copies of the child's ends, here and just above, makes end of file on
    // each output pipe depend only on the child and its descendants.
    if (inPipe[0] >= 0) ::close(inPipe[0]);
    if (spawnError != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw ProcessRunnerError::launchFailed(path + ": " + std::strerror(spawnError));
    }

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd the child cannot be watched safely: end it at once.
        int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw ProcessRunnerError::launchFailed(path + ": " + std::strerror(error));
    }

    // One strand per run serializes every coroutine that touches this Run.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto child = std::make_shared<Run>(strand, pid, pidfd, outPipe[0], errPipe[0], limit);
    // The caller resumes with the output once supervise completes on the strand.
    co_return co_await asio::co_spawn(strand, supervise(child, timeout, killDelay), asio::use_awaitable);
}

}  // namespace orv::ProcessRunner
