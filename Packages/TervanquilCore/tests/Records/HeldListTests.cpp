/*
 * Checks HeldList, which keeps a snapshot of a live list and takes new lists only while it is not
 * held. The tests set its public flags directly, offer lists through live, force one through
 * catchUp, and ask newerCount how many offered items the snapshot lacks.
 */
#include "TervanquilCore/Records/HeldList.hpp"

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

namespace {

// Smallest element used here: id() gives the key HeldList compares by, and the defaulted == lets
// whole snapshots be compared.
struct Item {
    int key;
    int id() const { return key; }
    bool operator==(const Item&) const = default;
};

std::vector<Item> items(std::initializer_list<int> keys) {
    std::vector<Item> out;
    for (int k : keys) out.push_back({k});
    return out;
}

} // namespace

// A pause, a scroll away from the top or a selection each hold the list. alwaysFollows overrides
// scroll and selection but not an explicit pause. A held list ignores live, so its snapshot stays
// empty.
TEST(HeldList, HoldsWhenPausedScrolledOrSelectedUnlessAlwaysFollowing) {
    struct Case { bool paused, atTop, hasSelection, alwaysFollows, held; };
    const Case cases[] = {
        {false, true, false, false, false},  // new list
        {false, true, true, false, true},    // selection
        {false, false, false, false, true},  // scrolled
        {false, false, true, true, false},   // always follows
        {true, true, false, true, true},     // an explicit pause always holds
    };
    for (const auto& c : cases) {
        HeldList<Item> list;
        list.paused = c.paused;
        list.atTop = c.atTop;
        list.hasSelection = c.hasSelection;
        list.alwaysFollows = c.alwaysFollows;
        EXPECT_EQ(list.isHeld(), c.held) << c.paused << c.atTop << c.hasSelection << c.alwaysFollows;
        list.live(items({1, 2}));
        EXPECT_EQ(list.snapshot, c.held ? items({}) : items({1, 2}));
    }
}

// While not held the count is 0 whatever the ids. Once held by a selection, 7, 6, 5 against a
// snapshot of 1 to 4 gives 3, and a shorter list of known ids gives 0.
TEST(HeldList, CountsNewerIdsOnlyWhileHeld) {
    HeldList<Item> list;
    list.live(items({1, 2, 3, 4}));
    EXPECT_EQ(list.newerCount(items({9, 8, 7})), 0u); // not held
    list.hasSelection = true;
    EXPECT_EQ(list.newerCount(items({1, 2, 3, 4})), 0u);
    EXPECT_EQ(list.newerCount(items({7, 6, 5, 4, 3, 2, 1})), 3u);
    EXPECT_EQ(list.newerCount(items({3, 4})), 0u);
    list.live(items({5}));
    EXPECT_EQ(list.snapshot, items({1, 2, 3, 4}));
}

// catchUp replaces the snapshot even while paused and leaves paused set, so the next live is
// ignored and id 2 counts as newer.
TEST(HeldList, CatchUpTakesTheListAndKeepsThePause) {
    HeldList<Item> list;
    list.paused = true;
    list.catchUp(items({1}));
    EXPECT_EQ(list.snapshot, items({1}));
    EXPECT_TRUE(list.paused);
    list.live(items({1, 2}));
    EXPECT_EQ(list.snapshot, items({1}));
    EXPECT_EQ(list.newerCount(items({1, 2})), 1u);
}

// The two records differ only in their random flow ids, so counting b alone shows the key is the
// flow id.
TEST(HeldList, KeysConnectionRecordsByFlowId) {
    ConnectionRecord a, b;
    a.flow.id = UUID::random();
    b.flow.id = UUID::random();
    HeldList<ConnectionRecord> list;
    list.live({a});
    list.atTop = false;
    EXPECT_EQ(list.newerCount({b, a}), 1u);
}
