#include "Filter/Netfilter/DnsSlots.hpp"

#include <gtest/gtest.h>

#include <OrvCore/TimeSource.hpp>

#include <cstdint>
#include <memory>
#include <optional>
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

// Whose answers a slot's queue may hold, so whose a loss there is: its
// holder, and every account that held it or asked in it while its
// questions may still be answered (30 s), however many came and went; the
// system's for its own slot; for the shared queue, those who asked in it.
// Only while more than 64 such accounts count at once are its answers
// anyone's, and only until the last of them could have been answered.
// Before, a slot handed on more than four times forgot its holders for
// good, and the shared queue's answers were always everyone's.
TEST(DnsSlots, AQueuesAnswersAreThoseOfTheAccountsThatRecentlyHeldOrAskedInIt) {
    using Accounts = std::optional<std::vector<std::uint32_t>>;
    const Accounts nobody = std::vector<std::uint32_t>{};
    const auto time = std::make_shared<orv::SimulatedTime>();
    DnsSlots slots(2, time); // the system's and one
    EXPECT_EQ(slots.holders(1), Accounts{{DnsSlots::system}}) << "the system's own";
    EXPECT_EQ(slots.holders(2), nobody) << "never given";
    EXPECT_EQ(slots.holders(0), nobody) << "the shared queue, nobody asked there";
    slots.slotOf(1000);
    EXPECT_EQ(slots.holders(2), Accounts{{1000}});
    slots.slotOf(1001);
    slots.slotOf(1000);
    EXPECT_EQ(slots.holders(2), (Accounts{{1000, 1001}})) << "handed back and forth";
    for (std::uint32_t account = 1002; account <= 1010; ++account) slots.slotOf(account);
    auto holders = slots.holders(2);
    ASSERT_TRUE(holders) << "eleven accounts are remembered";
    EXPECT_EQ(holders->size(), 11u);
    EXPECT_EQ(slots.ownSlotsOf(1003), 0b101u);

    time->advance(DnsSlots::recentFor + 1);
    EXPECT_EQ(slots.holders(2), Accounts{{1010}}) << "the others' questions could no longer be answered";
    EXPECT_EQ(slots.ownSlotsOf(1003), 0b1u);
    slots.askedIn(2, 1003);
    EXPECT_EQ(slots.holders(2), (Accounts{{1010, 1003}})) << "asked on its old conversation again";

    slots.askedIn(0, 1020);
    EXPECT_EQ(slots.holders(0), Accounts{{1020}});
    for (std::uint32_t account = 2000; account < 2000 + DnsSlots::mostRecent; ++account) slots.askedIn(0, account);
    EXPECT_EQ(slots.holders(0), std::nullopt) << "65 accounts at once";
    EXPECT_EQ(slots.holders(2), (Accounts{{1010, 1003}})) << "another queue's stay known";
    time->advance(DnsSlots::recentFor + 1);
    EXPECT_EQ(slots.holders(0), nobody) << "once the last of them could have been answered";
}

// A user whose socket asks on another's addresses and ports (without the
// BPF program, on the slot already given to them) has its answers in that
// slot's queue: the slot's holders name it, the system's slot too, so a
// loss there is the user's as well; and that queue is one of its own.
TEST(DnsSlots, AnAccountThatAskedOnAnothersConversationHoldsItsSlotToo) {
    using Accounts = std::optional<std::vector<std::uint32_t>>;
    DnsSlots slots(3); // the system's and two
    EXPECT_EQ(slots.slotOf(1000), 2u);
    EXPECT_EQ(slots.ownSlotsOf(1001), 0b1u) << "the shared queue only";
    slots.askedIn(1, 1001);
    slots.askedIn(2, 1001);
    slots.askedIn(2, 1000);
    EXPECT_EQ(slots.holders(1), (Accounts{{DnsSlots::system, 1001}}));
    EXPECT_EQ(slots.holders(2), (Accounts{{1000, 1001}}));
    EXPECT_EQ(slots.ownSlotsOf(1001), 0b111u);
    EXPECT_EQ(slots.ownSlotsOf(1002), 0b1u);
    EXPECT_EQ(slots.slotsOf(1002), 0b11u);
}
