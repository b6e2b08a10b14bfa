/*
 * Tests TimeSource, which provides an uptime clock, a wall clock and awaitable sleeps. clamped
 * turns any seconds value into a duration a timer can hold, systemTime uses the real clock, and
 * SimulatedTime moves only when advance is called. The race coroutine awaits two sleeps with
 * asio's || operator, which ends on the first to finish and cancels the other; the tests check
 * which sleep wins and that the loser leaves no pending sleep.
 */
#include "OrvCore/TimeSource.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

namespace {

using orv::SimulatedTime;
using orv::TimeSource;

TEST(TimeSource, ClampsToWhatATimerCanHold) {
    struct Case {
        double seconds, expected;
    };
    const Case cases[] = {
        {1.5, 1.5},
        {0, 0},
        {-3, 0},
        {std::nan(""), 0},
        {1e300, TimeSource::longest},
        {std::numeric_limits<double>::infinity(), TimeSource::longest},
    };
    // Negative values and NaN become zero, and anything too large, including infinity, becomes
    // longest.
    for (const auto& c : cases) EXPECT_EQ(TimeSource::clamped(c.seconds), c.expected) << c.seconds;
}

// Returns the index of the sleep that finished first, 0 or 1.
asio::awaitable<int> race(TimeSource& time, double first, double second) {
    using namespace asio::experimental::awaitable_operators;
    auto winner = co_await (time.sleep(first) || time.sleep(second));
    co_return static_cast<int>(winner.index());
}

// The real timer is checked with waits short enough not to slow the suite.
TEST(SystemTime, EndsAfterItsTimeAndIsCancelledByAWinner) {
    asio::io_context io;
    auto time = orv::systemTime();
    const double before = time->uptime();
    const auto started = std::chrono::steady_clock::now();
    // The 20 ms sleep must beat the huge one, which is clamped rather than overflowing.
    auto result = asio::co_spawn(io, race(*time, 0.02, 1e300), asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), 0);
    // 19 ms rather than 20 allows for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(19));
    EXPECT_GE(time->uptime() - before, 0.019);

    // A wait of nothing still ends, and the huge one it beat is cancelled.
    result = asio::co_spawn(io, race(*time, std::nan(""), std::numeric_limits<double>::infinity()), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(result.get(), 0);
}

TEST(SimulatedTime, WaitsEndOnlyWhenTheClockReachesThem) {
    asio::io_context io;
    // The wall clock starts 1000 s after 1970 and uptime starts at 50 s, so after advancing 9.5 s
    // uptime reads 59.5.
    SimulatedTime time(TimeSource::Date(std::chrono::seconds(1000)), 50);
    auto shorter = asio::co_spawn(io, race(time, 10, 30), asio::use_future);
    io.poll();
    // poll runs the coroutine up to its waits without blocking, so both sleeps are registered.
    EXPECT_EQ(time.sleeping(), 2u);

    time.advance(9.5);
    io.restart();
    io.poll();
    // At 9.5 s neither sleep is due yet.
    EXPECT_EQ(shorter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(time.uptime(), 59.5);
    EXPECT_EQ(time.now(), TimeSource::Date(std::chrono::seconds(1000)) + std::chrono::milliseconds(9500));

    time.advance(0.5);
    io.restart();
    io.poll();
    EXPECT_EQ(shorter.get(), 0);
    EXPECT_EQ(time.sleeping(), 0u); // the loser was cancelled, not left waiting
    // sleepsBegun counts every sleep that was started, including the cancelled one.
    EXPECT_EQ(time.sleepsBegun(), 2);

    // Setting the wall clock moves no wait.
    auto later = asio::co_spawn(io, time.sleep(1), asio::use_future);
    io.restart();
    io.poll();
    time.setWall(TimeSource::Date(std::chrono::seconds(999'999)));
    io.restart();
    io.poll();
    EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // setWall changes now, but waits follow uptime only.
    EXPECT_EQ(time.now(), TimeSource::Date(std::chrono::seconds(999'999)));
    time.advance(1);
    io.restart();
    io.poll();
    // Only advancing uptime by the full second ends the wait.
    EXPECT_NO_THROW(later.get());
}

TEST(SimulatedTime, AdvancesFromAnotherThreadThanTheWaits) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    SimulatedTime time;
    auto done = asio::co_spawn(io, time.sleep(5), asio::use_future);
    // waitForSleeps blocks until the runner thread has registered the sleep, so advance cannot run
    // first and leave the sleep waiting.
    ASSERT_TRUE(time.waitForSleeps(1));
    time.advance(5);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Dropping the work guard lets run return once no work is left.
    work.reset();
    runner.join();
}

} // namespace
