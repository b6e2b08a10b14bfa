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
        {{100000, 165535}, 0, "alice"}, {{165536, 231071}, 1, "bob"}, {{300000, 300009}, 0, "alice"},
        {{600000, 665535}, 2, "1001"}};
    ASSERT_EQ(ranges.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ranges[i].uids, expected[i].uids) << i;
        EXPECT_EQ(ranges[i].owner, expected[i].owner) << i;
        EXPECT_EQ(ranges[i].ownerName, expected[i].ownerName) << i;
    }
}

TEST(SubordinateRanges, ReadsEachUsersUidFromTheUsersFile) {
    const std::string_view passwd = "root:x:0:0:root:/root:/bin/sh\n"
                                    "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                    "alicia:x:1001:1001::/home/alicia:/bin/sh\n"
                                    "broken:x:12a:1::/:/bin/sh\n"
                                    "alice:x:2000:2000::/:/bin/sh\n"
                                    "last:x:1002";
    struct Case {
        const char* name;
        std::optional<std::uint32_t> uid;
    };
    const auto uids = uidsOfUsers(passwd);
    for (const Case c : {Case{"alice", 1000}, Case{"alicia", 1001}, Case{"root", 0}, Case{"ali", std::nullopt},
                         Case{"broken", std::nullopt}, Case{"last", 1002}, Case{"", std::nullopt},
                         Case{"nobody", std::nullopt}}) {
        const auto found = uids.find(c.name);
        EXPECT_EQ(found == uids.end() ? std::nullopt : std::optional(found->second), c.uid) << c.name;
    }
}

// Every uid of one owner counts as one account, its own uid with them, and
// is moved with all of that owner's ranges; a uid in no range is its own; a
// changed file counts from the next look a second later.
TEST(SubordinateUids, CountsAnOwnersUidsAsOneAccountAndReadsTheFileAgainOnceChanged) {
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid", users = scratch.path / "passwd";
    std::ofstream(users) << "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n";
    std::ofstream(file) << "alice:100000:65536\nbob:165536:65536\nalice:300000:10\n1001:400000:10\n"
                           "root:500000:10\n";
    SubordinateUids uids(file, users);
    struct Case {
        std::uint32_t uid;
        std::uint32_t account;
    };
    // alice by name, 1001 by number; bob is in no users file, root with nobody.
    for (const Case c : {Case{1000, 1000}, Case{100000, 1000}, Case{165535, 1000}, Case{300005, 1000},
                         Case{165536, 165536}, Case{231071, 165536}, Case{231072, 231072}, Case{1001, 1001},
                         Case{400009, 1001}, Case{500000, 500000}, Case{500009, 500000}, Case{1002, 1002},
                         Case{0, 0}})
        EXPECT_EQ(uids.accountOf(c.uid, 0), c.account) << c.uid;
    EXPECT_EQ(uids.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}, {100000, 165535}, {300000, 300009}}));
    EXPECT_EQ(uids.uidsOf(1001), (std::vector<UidRange>{{1001, 1001}, {400000, 400009}}));
    EXPECT_EQ(uids.uidsOf(165536), (std::vector<UidRange>{{165536, 231071}}));
    EXPECT_EQ(uids.uidsOf(1002), (std::vector<UidRange>{{1002, 1002}}));

    // bob gets an account in the users file: the ranges file is the same.
    std::ofstream(users, std::ios::app) << "bob:x:1003:1003::/:/bin/sh\n";
    EXPECT_EQ(uids.accountOf(165536, 0.5), 165536u) << "looked at again a second later at most";
    EXPECT_EQ(uids.accountOf(165536, 1.0), 1003u);
    EXPECT_EQ(uids.accountOf(1003, 1.0), 1003u);

    std::ofstream(file) << "bob:100000:65536\n";
    EXPECT_EQ(uids.accountOf(300005, 1.5), 1000u) << "looked at again a second later at most";
    EXPECT_EQ(uids.accountOf(300005, 2.0), 300005u);
    EXPECT_EQ(uids.accountOf(100005, 2.0), 1003u);
    EXPECT_EQ(uids.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}}));
    std::filesystem::remove(file);
    EXPECT_EQ(uids.accountOf(100001, 3.0), 100001u) << "no file, no ranges";
    EXPECT_EQ(uids.uidsOf(1003), (std::vector<UidRange>{{1003, 1003}}));
}

} // namespace
