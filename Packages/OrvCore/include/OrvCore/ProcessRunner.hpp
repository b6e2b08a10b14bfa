#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace orv {

struct ProcessOutput {
    // The exit code, or for a child ended by a signal, that signal's number.
    std::int32_t status = 0;
    // What the child wrote to each stream, at most the cap in bytes, decoded
    // as UTF-8 with broken sequences replaced by U+FFFD. (Named so, because
    // stdout and stderr are macros in C.)
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;

    bool operator==(const ProcessOutput&) const = default;
};

class ProcessRunnerError : public std::runtime_error {
public:
    // "Failed to launch: " followed by the program path, ": " and the reason.
    static ProcessRunnerError launchFailed(const std::string& payload) {
        return ProcessRunnerError(payload);
    }
    const std::string& payload() const { return payload_; }

private:
    explicit ProcessRunnerError(const std::string& payload)
        : std::runtime_error("Failed to launch: " + payload), payload_(payload) {}
    std::string payload_;
};

namespace ProcessRunner {

inline constexpr std::int64_t outputLimit = 65536;

// How long after the termination request a still-running child is killed.
inline constexpr double killDelay = 5.0;
// How long the pipes are still read after the child has exited: a grandchild
// that keeps them open must not hold the caller.
inline constexpr double drainLimit = 2.0;

// Runs the program at `path` (a file path, not searched in PATH) with the
// arguments, in a process group of its own, and waits without blocking a
// thread. With an environment, that is the child's whole environment; without
// one, the caller's is passed on. After `timeout` seconds a running child is
// sent SIGTERM (child and group), and SIGKILL `killDelay` seconds later
// (the constant above unless a caller, such as a test, needs it shorter).
// Standard input is `standardInput` over a pipe, filled before the child
// starts (so at most `inputLimit` bytes), or else /dev/null.
// Throws ProcessRunnerError only when the program cannot be started.
asio::awaitable<ProcessOutput> run(std::string path, std::vector<std::string> arguments,
                                   std::optional<std::map<std::string, std::string>> environment =
                                       std::nullopt,
                                   double timeout = 30.0,
                                   std::int64_t outputLimit = ProcessRunner::outputLimit,
                                   std::optional<std::string> standardInput = std::nullopt,
                                   double killDelay = ProcessRunner::killDelay);

inline constexpr std::size_t inputLimit = 1024 * 1024;

}  // namespace ProcessRunner
}  // namespace orv
