/*
 * Checks that one FlowIds shared by four threads, each drawing 5000 identifiers, never repeats
 * one, that each is a version 4, variant 1 UUID, and that two fresh instances differ.
 */
#include "Filter/FlowIds.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace tervanquil {
namespace {

// Shared by the threads that describe flows: no identifier twice, each a
// version 4, variant 1 UUID.
TEST(FlowIds, HandsOutDistinctRandomIdentifiersAcrossThreads) {
    FlowIds ids;
    constexpr int perThread = 5000;
    std::vector<std::vector<UUID>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn) {
        threads.emplace_back([&ids, &mine] {
            for (int i = 0; i < perThread; ++i) mine.push_back(ids.next());
        });
    }
    for (auto& thread : threads) thread.join();
    std::unordered_set<UUID> seen;
    for (const auto& mine : drawn) {
        for (const auto& id : mine) {
            EXPECT_TRUE(seen.insert(id).second);
            // The high nibble of byte 6 holds the version, 4, and the top two bits of byte 8 hold
            // the variant, binary 10.
            EXPECT_EQ(id.bytes[6] & 0xF0, 0x40);
            EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
        }
    }
    EXPECT_EQ(seen.size(), 4u * perThread);
    EXPECT_NE(FlowIds().next(), FlowIds().next());
}

} // namespace
} // namespace tervanquil
