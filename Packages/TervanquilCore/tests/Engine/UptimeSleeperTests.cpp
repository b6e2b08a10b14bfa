/*
 * Checks how UptimeSleeper clamps a requested number of seconds, and checks the real timer in
 * BootClockSleeper. The clamp table covers each edge case: negative and NaN inputs become zero,
 * and anything above UptimeSleeper::longest, infinity included, becomes longest. The timer test
 * races two sleeps inside one io_context with asio's || operator. The shorter sleep wins and the
 * longer one is cancelled, so run() returns.
 */
#include "TervanquilCore/Engine/UptimeSleeper.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

namespace tervanquil {
namespace {

TEST(UptimeSleeper, ClampsToWhatATimerCanHold) {
    struct Case {
        double seconds, expected;
    };
    const Case cases[] = {
        {1.5, 1.5},
        {0, 0},
        {-3, 0},
        {std::nan(""), 0},
        {1e300, UptimeSleeper::longest},
        {std::numeric_limits<double>::infinity(), UptimeSleeper::longest},
    };
    // Streaming the input labels any failure with the seconds value that caused it.
    for (const auto& c : cases) EXPECT_EQ(UptimeSleeper::clamped(c.seconds), c.expected) << c.seconds;
}

// The real timer is checked with waits short enough not to slow the suite.
asio::awaitable<int> race(BootClockSleeper& sleeper, double first, double second) {
    using namespace asio::experimental::awaitable_operators;
    // operator|| returns a variant of the winner's result, and index 0 means the first sleep
    // finished first.
    auto winner = co_await (sleeper.sleep(first) || sleeper.sleep(second));
    co_return static_cast<int>(winner.index());
}

TEST(BootClockSleeper, EndsAfterItsTimeAndIsCancelledByAWinner) {
    asio::io_context io;
    BootClockSleeper sleeper;
    const auto started = std::chrono::steady_clock::now();
    auto result = asio::co_spawn(io, race(sleeper, 0.02, 1e300), asio::use_future);
    // run() returns only once both sleeps are done, so the 1e300 sleep must be cancelled for the
    // test to end.
    io.run();
    EXPECT_EQ(result.get(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(19));

    // A wait of nothing still ends, and the huge one it beat is cancelled.
    result = asio::co_spawn(io, race(sleeper, std::nan(""), std::numeric_limits<double>::infinity()), asio::use_future);
    // The first run() left the context stopped, so restart() is needed before it can run again.
    io.restart();
    io.run();
    EXPECT_EQ(result.get(), 0);
}

} // namespace
} // namespace tervanquil
