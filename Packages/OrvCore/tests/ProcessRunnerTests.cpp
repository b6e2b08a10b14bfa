/*
 * Tests ProcessRunner::run, a coroutine that launches a program with arguments and an optional
 * replacement environment. It collects standard output and error up to a byte limit each and
 * returns the exit status with a timed-out flag. On timeout the child is asked to terminate and is
 * killed after a kill delay. Output is drained only for a bounded time when descendants keep the
 * pipes open. The helpers here run the coroutine to completion on a private io_context.
 */
#include "OrvCore/ProcessRunner.hpp"

#include <signal.h>

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

// Spawns run on a fresh io_context and runs it until the coroutine completes, then rethrows its
// exception or returns its output.
ProcessOutput runSync(std::string path, std::vector<std::string> arguments,
                      std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                      double timeout = 30, std::int64_t limit = ProcessRunner::outputLimit,
                      double killDelay = ProcessRunner::killDelay) {
    asio::io_context io;
    std::optional<ProcessOutput> result;
    std::exception_ptr failure;
    asio::co_spawn(io,
                   ProcessRunner::run(std::move(path), std::move(arguments), std::move(environment),
                                      timeout, limit, std::nullopt, killDelay),
                   [&](std::exception_ptr error, ProcessOutput output) {
                       if (error)
                           failure = error;
                       else
                           result = std::move(output);
                   });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return *result;
}

// Runs a shell script through /bin/sh -c.
ProcessOutput sh(const std::string& script, double timeout = 30,
                 std::int64_t limit = ProcessRunner::outputLimit) {
    return runSync("/bin/sh", {"-c", script}, std::nullopt, timeout, limit);
}

// Seconds elapsed since start on the steady clock.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(ProcessRunner, CollectsBothStreamsAndTheExitCode) {
    auto output = sh("printf out; printf err >&2; exit 3");
    EXPECT_EQ(output, (ProcessOutput{3, "out", "err", false}));
}

TEST(ProcessRunner, CapsEachStreamAndStillWaitsForTheExit) {
    // The 100000 bytes of output are cut to the default limit of 65536, yet the exit status 4 is
    // still collected.
    auto output = sh("head -c 100000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero | tr '\\0' b >&2; exit 4");
    EXPECT_EQ(output.standardOutput, std::string(65536, 'a'));
    EXPECT_EQ(output.standardError, std::string(10, 'b'));
    EXPECT_EQ(output.status, 4);

    // A limit of 0 keeps nothing from either stream.
    auto none = sh("echo out; echo err >&2", 30, 0);
    EXPECT_EQ(none.standardOutput, "");
    EXPECT_EQ(none.standardError, "");
}

TEST(ProcessRunner, ACutMultiByteCharacterBecomesOneReplacement) {
    // Limit 4 keeps ab plus two of the character's three bytes, and those partial bytes become one
    // replacement character in UTF-8.
    auto output = sh("printf 'ab\\342\\234\\223'", 30, 4);
    EXPECT_EQ(output.standardOutput, "ab\xEF\xBF\xBD");
}

TEST(ProcessRunner, TimeOutTerminatesTheChildAndKeepsItsOutput) {
    auto start = Clock::now();
    // exec makes sleep the child itself, so the termination request reaches it directly after 0.3
    // s.
    auto output = runSync("/bin/sh", {"-c", "echo before; exec sleep 30"}, std::nullopt, 0.3);
    EXPECT_TRUE(output.timedOut);
    // For a child ended by a signal, status holds the signal number.
    EXPECT_EQ(output.status, SIGTERM);
    EXPECT_EQ(output.standardOutput, "before\n");
    EXPECT_LT(since(start), 5.0);
}

TEST(ProcessRunner, AChildThatIgnoresTermIsKilledAfterTheKillDelay) {
    // The real delay is five seconds; the test's is shorter but still
    // long enough to tell the kill from the termination request.
    EXPECT_EQ(ProcessRunner::killDelay, 5.0);
    constexpr double killDelay = 0.4;
    auto start = Clock::now();
    // The shell ignores TERM, so only the kill after the delay ends it; elapsed time should be
    // about the 0.2 s timeout plus the 0.4 s delay.
    auto output = runSync("/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 30"}, std::nullopt, 0.2,
                          ProcessRunner::outputLimit, killDelay);
    double elapsed = since(start);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.status, SIGKILL);
    EXPECT_EQ(output.standardOutput, "ready\n");
    // The lower bound allows 0.1 s of timer slack, and the upper bound leaves room for draining
    // and scheduling.
    EXPECT_GE(elapsed, 0.2 + killDelay - 0.1);
    EXPECT_LT(elapsed, 0.2 + killDelay + 3.0);
}

TEST(ProcessRunner, AnExitBeforeTheTimeOutIsNotATimeOut) {
    auto output = sh("sleep 0.1; exit 0", 3.0);
    EXPECT_FALSE(output.timedOut);
    EXPECT_EQ(output.status, 0);
}

TEST(ProcessRunner, AGrandchildHoldingThePipeDoesNotHangTheCaller) {
    auto start = Clock::now();
    // The background sleep inherits the output pipe, so reading to end of file would take 20 s;
    // after the shell exits, the runner stops draining within drainLimit.
    auto output = sh("sleep 20 & echo parent done");
    EXPECT_EQ(output.standardOutput, "parent done\n");
    EXPECT_FALSE(output.timedOut);
    EXPECT_LT(since(start), ProcessRunner::drainLimit + 2.0);
}

TEST(ProcessRunner, LaunchFailureNamesTheProgram) {
    try {
        runSync("/nonexistent/tool", {"x"});
        FAIL() << "expected a launch failure";
    } catch (const ProcessRunnerError& error) {
        // The message adds a prefix to the payload, which is the path followed by the system error
        // text.
        EXPECT_STREQ(error.what(), "Failed to launch: /nonexistent/tool: No such file or directory");
        EXPECT_EQ(error.payload(), "/nonexistent/tool: No such file or directory");
    }
}

TEST(ProcessRunner, AGivenEnvironmentReplacesTheCallersWhole) {
    // The variable stays set in this process for the rest of the run.
    setenv("ORV_RUNNER_PROBE", "inherited", 1);
    // When a map is given, the child sees only its entries.
    auto own = runSync("/usr/bin/env", {}, std::map<std::string, std::string>{{"ONLY", "this"}});
    EXPECT_EQ(own.standardOutput, "ONLY=this\n");
    // Without a map, the child inherits the caller's whole environment.
    auto inherited = runSync("/usr/bin/env", {});
    EXPECT_NE(inherited.standardOutput.find("ORV_RUNNER_PROBE=inherited\n"), std::string::npos);
    EXPECT_NE(inherited.standardOutput.find("PATH="), std::string::npos);
}
