/*
 * Tests RateLimit, which allows at most count events per window of interval seconds and counts
 * refused events until resetSuppressed clears that count. A window opens at the first event after
 * the previous window has ended, or when the clock goes back.
 */
#include "OrvCore/RateLimit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RateLimit, AllowsAtMostCountPerIntervalAndCountsTheRest) {
    struct Case {
        const char* name;
        std::int64_t count;
        double interval;
        std::vector<double> times;
        std::vector<bool> allowed;
        std::int64_t suppressed;
    };
    // Tracing two per minute: a window opens at 0, so 0 and 1 pass, and 2 and 59.9 are refused; at
    // 60 a new window opens, so 60 and 61 pass and 62 is the third refusal.
    const Case cases[] = {
        {"two per minute", 2, 60, {0, 1, 2, 59.9, 60, 61, 62}, {true, true, false, false, true, true, false}, 3},
        {"the window starts at the first event", 1, 10, {100, 105, 110, 119}, {true, false, true, false}, 2},
        {"a clock that goes back opens a new window", 1, 10, {50, 51, 5}, {true, false, true}, 1},
        {"none allowed", 0, 10, {0, 20}, {false, false}, 2},
    };
    for (const auto& c : cases) {
        orv::RateLimit limit(c.count, c.interval);
        std::vector<bool> allowed;
        for (double t : c.times) allowed.push_back(limit.allow(t));
        EXPECT_EQ(allowed, c.allowed) << c.name;
        EXPECT_EQ(limit.suppressed(), c.suppressed) << c.name;
    }
}

TEST(RateLimit, SuppressedCountRestartsWhenReported) {
    orv::RateLimit limit(1, 10);
    EXPECT_TRUE(limit.allow(0));
    EXPECT_FALSE(limit.allow(1));
    EXPECT_FALSE(limit.allow(2));
    // At 10 a new window opens, but the refusal count stays until it is reset.
    EXPECT_TRUE(limit.allow(10));
    EXPECT_EQ(limit.suppressed(), 2);
    limit.resetSuppressed();
    EXPECT_EQ(limit.suppressed(), 0);
}

} // namespace
