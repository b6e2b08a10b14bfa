#pragma once

#include "OrvCore/ISODate.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace orv {

// Where a process reads the time and waits for it to pass: the wall clock,
// the uptime and waits on the uptime. One is made where the process starts
// and handed down, so that tests run everything on one simulated clock that
// they advance instead of waiting.
class TimeSource {
public:
    // Microseconds, as every stored date: years 0001 to 9999 fit.
    using Date = ISODate;

    virtual ~TimeSource() = default;

    // The wall clock: dates that are shown, stored and compared with dates
    // from elsewhere. It can jump when the clock is set.
    virtual Date now() const = 0;
    // Seconds since boot: never goes back and keeps counting while the
    // machine sleeps, so a question put before the lid closed times out by
    // the time it opens again.
    virtual double uptime() const = 0;
    // Completes after `seconds` of uptime (clamped()); a cancelled wait ends
    // at once with asio::error::operation_aborted.
    virtual asio::awaitable<void> sleep(double seconds) = 0;

    // The longest wait we arm: a century.
    static constexpr double longest = 100.0 * 365.25 * 86400.0;
    // What a timer can represent: not a number and negative waits become
    // 0, anything above `longest` becomes `longest`.
    static double clamped(double seconds);
};

// The machine's clocks: CLOCK_REALTIME, CLOCK_BOOTTIME, and a
// CLOCK_BOOTTIME timerfd per wait, watched by the awaiting coroutine's
// executor.
std::shared_ptr<TimeSource> systemTime();

// A clock that stands still until advance(). Waits end when the uptime
// reaches them, on the executor they were begun on; advance() may be called
// from any thread.
class SimulatedTime final : public TimeSource {
public:
    explicit SimulatedTime(Date wall = Date(std::chrono::seconds(1'700'000'000)),
                           double uptime = 1000);
    ~SimulatedTime() override;

    Date now() const override;
    double uptime() const override;
    asio::awaitable<void> sleep(double seconds) override;

    // Moves the wall clock and the uptime forward together and ends the
    // waits that are due.
    void advance(double seconds);
    // Moves only the wall clock, as setting the clock does.
    void setWall(Date wall);

    // How many waits were begun so far and how many are open: a test that
    // must know a task has reached its wait (and will see an advance) waits
    // for the count.
    std::int64_t sleepsBegun() const;
    std::size_t sleeping() const;
    // Waits (really, at most `limit`) until `count` waits have been begun.
    bool waitForSleeps(std::int64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits (really, at most `limit`) until a wait that ends at `uptime` is
    // open: the one task that sleeps so long has reached its wait.
    bool waitForSleepUntil(double uptime, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Waiter;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Date wall_;
    double uptime_;
    std::int64_t begun_ = 0;
    // Weak: a wait belongs to its coroutine, which may go with its executor.
    std::list<std::weak_ptr<Waiter>> waiters_;
};

} // namespace orv
