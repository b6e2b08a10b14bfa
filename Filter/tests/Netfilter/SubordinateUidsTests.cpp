#include "Filter/Netfilter/SubordinateUids.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "NamespaceFixture.hpp"

using namespace tervanquil::netfilter;

namespace {

TEST(SubordinateRanges, ReadsEachOwnersRangesAndLeavesOutWhatNoUserCanHold) {
    const auto ranges = subordinateRanges("alice:100000:65536\n"
                                          "bob:165536:65536\n"
                                          "# a comment\n"
                                          "\n"
                                          "alice:300000:10\n"
                                          "root:0:65536\n"               // holds root
                                          "carol:4294967290:100\n"       // past the last uid
                                          "dave:x:10\n"                  // written wrong
                                          "erin:400000:0\n"              // empty
                                          ":500000:10\n"                 // nobody's
                                          "1001:600000:65536");          // an owner by number, no line break
    const std::vector<SubordinateRange> expected = {
        {{100000, 165535}, 0}, {{165536, 231071}, 1}, {{300000, 300009}, 0}, {{600000, 665535}, 2}};
    ASSERT_EQ(ranges.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ranges[i].uids, expected[i].uids) << i;
        EXPECT_EQ(ranges[i].owner, expected[i].owner) << i;
    }
}

// Every uid of one owner counts as one account, and is moved with all of
// that owner's ranges; a uid in no range is its own; a changed file counts
// from the next look a second later.
TEST(SubordinateUids, CountsAnOwnersUidsAsOneAccountAndReadsTheFileAgainOnceChanged) {
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid";
    std::ofstream(file) << "alice:100000:65536\nbob:165536:65536\nalice:300000:10\n";
    SubordinateUids uids(file);
    struct Case {
        std::uint32_t uid;
        std::uint32_t account;
    };
    for (const Case c : {Case{100000, 100000}, Case{165535, 100000}, Case{300005, 100000}, Case{165536, 165536},
                         Case{231071, 165536}, Case{231072, 231072}, Case{1000, 1000}, Case{0, 0}})
        EXPECT_EQ(uids.accountOf(c.uid, 0), c.account) << c.uid;
    EXPECT_EQ(uids.uidsOf(100000), (std::vector<UidRange>{{100000, 165535}, {300000, 300009}}));
    EXPECT_EQ(uids.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}}));

    std::ofstream(file) << "bob:100000:65536\n";
    EXPECT_EQ(uids.accountOf(300005, 0.5), 100000u) << "looked at again a second later at most";
    EXPECT_EQ(uids.accountOf(300005, 1.0), 300005u);
    std::filesystem::remove(file);
    EXPECT_EQ(uids.accountOf(100001, 2.0), 100001u) << "no file, no ranges";
}

} // namespace
