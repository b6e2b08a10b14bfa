/*
 * Tests two concurrency helpers. OnceFlag's claim returns true for exactly one caller. Locked
 * guards a value with a lock and runs closures on it through withLock, passing on their result.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvCore/Locked.hpp"
#include "OrvCore/OnceFlag.hpp"

TEST(OnceFlag, ExactlyOneOfManyRacingClaimsWins) {
    for (int round = 0; round < 20; ++round) {
        orv::OnceFlag flag;
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                if (flag.claim()) ++winners;
            });
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners, 1);
        EXPECT_FALSE(flag.claim());
    }
}

TEST(Locked, WithLockCountsExactlyUnderContention) {
    orv::Locked<int> count(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Eight threads times 10000 increments must total 80000; any lost update would show as
            // a smaller count.
            for (int k = 0; k < 10000; ++k) count.withLock([](int& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count.value(), 80000);
}

TEST(Locked, FailureInsideWithLockReleasesTheLockAndKeepsTheChange) {
    orv::Locked<int> box(1);
    EXPECT_THROW(box.withLock([](int& v) {
        v = 7;
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(box.value(), 7);  // would deadlock if the lock were still held
    box.setValue(3);
    // withLock returns whatever the closure returns: 3 * 2 gives 6.
    EXPECT_EQ(box.withLock([](int& v) { return v * 2; }), 6);
}
