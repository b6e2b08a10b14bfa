#include "Filter/Netfilter/DnsSlots.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

using namespace tervanquil::netfilter;

// The system's slot is its own; each other account asking keeps one of its
// own while there are enough, and past them the one used least recently goes
// to the newcomer.
TEST(DnsSlots, EachAccountKeepsItsOwnUntilTheLeastRecentlyUsedIsNeeded) {
    DnsSlots slots(4); // the system's and three
    EXPECT_EQ(slots.slotOf(DnsSlots::system), 1u);
    const unsigned a = slots.slotOf(1000), b = slots.slotOf(1001), c = slots.slotOf(1002);
    EXPECT_EQ((std::set<unsigned>{a, b, c}), (std::set<unsigned>{2, 3, 4}));
    EXPECT_EQ(slots.slotOf(1000), a);
    EXPECT_EQ(slots.held(1003), 0u);
    EXPECT_EQ(slots.slotOf(1003), b) << "1001's was used least recently";
    EXPECT_EQ(slots.held(1001), 0u);
    EXPECT_EQ(slots.held(1000), a);
    EXPECT_EQ(slots.held(1002), c);
    EXPECT_EQ(slots.slotOf(DnsSlots::system), 1u);
}

// Whose answers a slot's queue may hold, so whose a loss there is: every
// account that held it (its older conversations are still answered there),
// the system's for its own slot, and everyone's once it was handed on too
// often to remember them all.
TEST(DnsSlots, AQueuesAnswersAreThoseOfEveryAccountThatHeldItsSlot) {
    using Accounts = std::vector<std::uint32_t>;
    DnsSlots slots(2); // the system's and one
    EXPECT_EQ(slots.holders(1), Accounts{DnsSlots::system}) << "the system's own";
    EXPECT_EQ(slots.holders(2), Accounts{}) << "never given";
    slots.slotOf(1000);
    EXPECT_EQ(slots.holders(2), Accounts{1000});
    slots.slotOf(1001);
    slots.slotOf(1000);
    EXPECT_EQ(slots.holders(2), (Accounts{1000, 1001})) << "handed back and forth";
    for (std::uint32_t account = 1002; account <= 1004; ++account) slots.slotOf(account);
    EXPECT_EQ(slots.holders(2), (Accounts{1004, 1000, 1001, 1002, 1003}));
    slots.slotOf(1005);
    EXPECT_EQ(slots.holders(2), Accounts{}) << "too many to remember";
}

// A user whose socket asks on another's addresses and ports (without the
// BPF program, on the slot already given to them) has its answers in that
// slot's queue: the slot's holders name it, the system's slot too, so a
// loss there is the user's as well; and that queue is one of its own.
TEST(DnsSlots, AnAccountThatAskedOnAnothersConversationHoldsItsSlotToo) {
    using Accounts = std::vector<std::uint32_t>;
    DnsSlots slots(3); // the system's and two
    EXPECT_EQ(slots.slotOf(1000), 2u);
    EXPECT_EQ(slots.ownSlotsOf(1001), 0b1u) << "the shared queue only";
    slots.askedIn(1, 1001);
    slots.askedIn(2, 1001);
    slots.askedIn(2, 1000);
    EXPECT_EQ(slots.holders(1), (Accounts{DnsSlots::system, 1001}));
    EXPECT_EQ(slots.holders(2), (Accounts{1000, 1001}));
    EXPECT_EQ(slots.ownSlotsOf(1001), 0b111u);
    EXPECT_EQ(slots.ownSlotsOf(1002), 0b1u);
    EXPECT_EQ(slots.slotsOf(1002), 0b11u);
    for (std::uint32_t account = 1002; account <= 1005; ++account) slots.askedIn(1, account);
    EXPECT_EQ(slots.holders(1), Accounts{}) << "too many to remember";
    EXPECT_EQ(slots.ownSlotsOf(1006), 0b11u);
}
