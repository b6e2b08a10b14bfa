#pragma once

#include <asio/awaitable.hpp>

namespace tervanquil {

// Waits a number of seconds on the uptime clock, which keeps counting while
// the machine sleeps: a question put to the user before the lid closed times
// out by the time it opens again. The coordinator takes one so that tests can
// advance time instead of waiting for it.
class UptimeSleeper {
public:
    virtual ~UptimeSleeper() = default;

    // Completes after `seconds` (clamped()); a cancelled wait ends at once
    // with asio::error::operation_aborted.
    virtual asio::awaitable<void> sleep(double seconds) = 0;

    // The longest wait and the longest unlock we arm: a century.
    static constexpr double longest = 100.0 * 365.25 * 86400.0;
    // What a timer can represent: not a number and negative waits become
    // 0, anything above `longest` becomes `longest`.
    static double clamped(double seconds);
};

// The real one: a CLOCK_BOOTTIME timerfd per wait, watched by the executor
// of the awaiting coroutine.
class BootClockSleeper final : public UptimeSleeper {
public:
    asio::awaitable<void> sleep(double seconds) override;
};

} // namespace tervanquil
