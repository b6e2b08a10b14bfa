#include "Filter/Netfilter/SubordinateUids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unordered_set>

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

TEST(SubordinateRanges, ReadsTheUidOfEachWantedUserFromTheUsersFile) {
    const std::string_view passwd = "root:x:0:0:root:/root:/bin/sh\n"
                                    "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                    "alicia:x:1001:1001::/home/alicia:/bin/sh\n"
                                    "broken:x:12a:1::/:/bin/sh\n"
                                    "alice:x:2000:2000::/:/bin/sh\n"
                                    "unwanted:x:1003:1003::/:/bin/sh\n"
                                    "last:x:1002";
    struct Case {
        const char* name;
        std::optional<std::uint32_t> uid;
    };
    const std::unordered_set<std::string_view> wanted = {"alice", "alicia", "root", "ali", "broken", "last", "", "nobody"};
    const auto uids = uidsOfUsers(passwd, wanted);
    for (const Case c : {Case{"alice", 1000}, Case{"alicia", 1001}, Case{"root", 0}, Case{"ali", std::nullopt},
                         Case{"broken", std::nullopt}, Case{"last", 1002}, Case{"", std::nullopt},
                         Case{"nobody", std::nullopt}, Case{"unwanted", std::nullopt}}) {
        const auto found = uids.find(c.name);
        EXPECT_EQ(found == uids.end() ? std::nullopt : std::optional(found->second), c.uid) << c.name;
    }
}

// Ranges that nest or overlap: every uid in some range counts with the
// owner named first of those whose ranges hold it, before or past a range
// nested in it alike; an owner's own uid stays its own.
TEST(UidAccounts, CountsAUidInSeveralOwnersRangesWithTheOwnerNamedFirst) {
    const auto ranges = subordinateRanges("alice:100000:65536\n"  // 100000-165535
                                          "bob:110000:10\n"       // nested in alice's
                                          "carol:160000:20000\n"  // 160000-179999, over alice's end
                                          "bob:170000:20000\n"    // 170000-189999, over carol's end
                                          "dave:120000:5\n"       // nested twice, wholly alice's
                                          "erin:100500:1\n");     // erin's own uid, in alice's range
    // dave is in no users file: an account of its first range's first uid.
    const UidAccounts accounts(ranges, {1000, 1003, std::nullopt, std::nullopt, 100500});
    struct Case {
        std::uint32_t uid;
        std::uint32_t account;
    };
    for (const Case c : {Case{99999, 99999}, Case{100000, 1000}, Case{110005, 1000}, Case{110010, 1000},
                         Case{120002, 1000}, Case{165535, 1000}, Case{160000, 1000}, Case{165536, 160000},
                         Case{169999, 160000}, Case{170000, 1003}, Case{179999, 1003}, Case{189999, 1003},
                         Case{190000, 190000}, Case{100500, 100500}, Case{1000, 1000}, Case{1003, 1003}})
        EXPECT_EQ(accounts.accountOf(c.uid), c.account) << c.uid;
    // Whole again where the nested ranges split the sweep.
    EXPECT_EQ(accounts.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}, {100000, 165535}}));
    EXPECT_EQ(accounts.uidsOf(1003), (std::vector<UidRange>{{1003, 1003}, {170000, 189999}}));
    EXPECT_EQ(accounts.uidsOf(160000), (std::vector<UidRange>{{165536, 169999}}));
    EXPECT_EQ(accounts.uidsOf(120000), (std::vector<UidRange>{{120000, 120000}})) << "dave holds nothing";
    EXPECT_EQ(accounts.uidsOf(100500), (std::vector<UidRange>{{100500, 100500}}));
}

// Every uid of one owner counts as one account, its own uid with them, and
// is moved with all of that owner's ranges; a uid in no range is its own.
// A changed file is read again whole and swapped in; a read that fails
// keeps the table before it.
TEST(SubordinateUids, CountsAnOwnersUidsAsOneAccountAndKeepsTheLastTableAReadCouldNotReplace) {
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid", users = scratch.path / "passwd";
    std::ofstream(users) << "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n";
    std::ofstream(file) << "alice:100000:65536\nbob:165536:65536\nalice:300000:10\n1001:400000:10\n"
                           "root:500000:10\n";
    SubordinateUids uids(file, users, 4096, 4096);
    EXPECT_EQ(uids.accountOf(100000), 100000u) << "nothing read yet";
    ASSERT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    struct Case {
        std::uint32_t uid;
        std::uint32_t account;
    };
    // alice by name, 1001 by number; bob is in no users file, root with nobody.
    for (const Case c : {Case{1000, 1000}, Case{100000, 1000}, Case{165535, 1000}, Case{300005, 1000},
                         Case{165536, 165536}, Case{231071, 165536}, Case{231072, 231072}, Case{1001, 1001},
                         Case{400009, 1001}, Case{500000, 500000}, Case{500009, 500000}, Case{1002, 1002},
                         Case{0, 0}})
        EXPECT_EQ(uids.accountOf(c.uid), c.account) << c.uid;
    EXPECT_EQ(uids.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}, {100000, 165535}, {300000, 300009}}));
    EXPECT_EQ(uids.uidsOf(1001), (std::vector<UidRange>{{1001, 1001}, {400000, 400009}}));
    EXPECT_EQ(uids.uidsOf(165536), (std::vector<UidRange>{{165536, 231071}}));
    EXPECT_EQ(uids.uidsOf(1002), (std::vector<UidRange>{{1002, 1002}}));
    EXPECT_EQ(uids.reread(), SubordinateUids::Look::unchanged);

    // bob gets an account in the users file: the ranges file is the same.
    std::ofstream(users, std::ios::app) << "bob:x:1003:1003::/:/bin/sh\n";
    EXPECT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    EXPECT_EQ(uids.accountOf(165536), 1003u);

    // Reads that fail: the table stays as it was, and the next look tries
    // again.
    const auto keptAsItWas = [&](const char* why) {
        EXPECT_EQ(uids.reread(), SubordinateUids::Look::kept) << why;
        EXPECT_EQ(uids.accountOf(300005), 1000u) << why;
        EXPECT_EQ(uids.accountOf(165536), 1003u) << why;
    };
    std::ofstream(file) << "bob:100000:65536\n" << std::string(4096, '#') << "\n";
    keptAsItWas("a ranges file over its cap");
    std::ofstream(file) << "bob:100000:65536\n";
    std::ofstream(users, std::ios::app) << std::string(4096, '#') << "\n";
    keptAsItWas("a users file over its cap");
    std::filesystem::resize_file(users, std::filesystem::file_size(users) - 4097);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    keptAsItWas("a ranges file that cannot be read");
    std::filesystem::remove(file);
    std::ofstream(file) << "bob:100000:65536\n";

    EXPECT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    EXPECT_EQ(uids.accountOf(300005), 300005u);
    EXPECT_EQ(uids.accountOf(100005), 1003u);
    EXPECT_EQ(uids.uidsOf(1000), (std::vector<UidRange>{{1000, 1000}}));
    std::filesystem::remove(file);
    EXPECT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    EXPECT_EQ(uids.accountOf(100001), 100001u) << "no file, no ranges";
    EXPECT_EQ(uids.uidsOf(1003), (std::vector<UidRange>{{1003, 1003}}));

    // With no owner named, the users file is not read at all (over its
    // cap, a read would fail).
    std::ofstream(users, std::ios::app) << std::string(8192, '#') << "\n";
    EXPECT_EQ(uids.reread(), SubordinateUids::Look::unchanged);
}

namespace subordinatetest {

// A users file of `others` accounts besides alice (uid `alice`) and bob.
std::string usersText(std::uint32_t alice, const std::string& bobsShell, int others = 0) {
    std::ostringstream text;
    text << "root:x:0:0::/root:/bin/sh\n";
    for (int i = 0; i < others; ++i) text << "user" << i << ":x:" << 20000 + i << ":100::/home/user" << i << ":/bin/sh\n";
    text << "alice:x:" << alice << ":1000::/:/bin/sh\nbob:x:1003:1003::/:" << bobsShell << "\n";
    return text.str();
}

// As the tools write it: a new file beside it, renamed over it.
void replace(const std::filesystem::path& path, const std::string& text) {
    const auto beside = path.string() + "+";
    std::ofstream(beside) << text;
    std::filesystem::rename(beside, path);
}

bool becomes(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace subordinatetest

// Another user's entry rewritten (chfn on their own) leaves the ranges and
// their owners as they were: the table stands. An owner's uid changed
// builds it again.
TEST(SubordinateUids, AUsersFileRewrittenForAnotherEntryLeavesTheTableStanding) {
    using namespace subordinatetest;
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid", users = scratch.path / "passwd";
    std::ofstream(file) << "alice:100000:65536\n";
    replace(users, usersText(1000, "/bin/sh"));
    SubordinateUids uids(file, users);
    ASSERT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    const struct {
        std::uint32_t alice;
        const char* bobsShell;
        bool inPlace;
        SubordinateUids::Look look;
        const char* why;
    } steps[] = {
        {1000, "/bin/bash", false, SubordinateUids::Look::unchanged, "another entry, file replaced"},
        {1000, "/bin/zsh", true, SubordinateUids::Look::unchanged, "another entry, written in place"},
        {1001, "/bin/zsh", false, SubordinateUids::Look::swapped, "the owner's uid changed"},
        {1001, "/bin/sh", false, SubordinateUids::Look::unchanged, "another entry again"},
    };
    for (const auto& step : steps) {
        if (step.inPlace)
            std::ofstream(users) << usersText(step.alice, step.bobsShell);
        else
            replace(users, usersText(step.alice, step.bobsShell));
        EXPECT_EQ(uids.reread(), step.look) << step.why;
        EXPECT_EQ(uids.accountOf(100005), step.alice) << step.why;
        EXPECT_EQ(uids.reread(), SubordinateUids::Look::unchanged) << step.why << ": and nothing since";
    }
}

// The tools replace the users file by rename, over and over on a machine
// where users change their entries: a read the rename overtakes read the
// file that was there, whole, and is no failure. Not one look fails.
TEST(SubordinateUids, AUsersFileReplacedWhileItIsReadIsReadWhole) {
    using namespace subordinatetest;
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid", users = scratch.path / "passwd";
    std::ofstream(file) << "alice:100000:65536\n";
    const std::string versions[] = {usersText(1000, "/bin/sh", 60000), usersText(1001, "/bin/sh", 60000)};
    replace(users, versions[0]);
    SubordinateUids uids(file, users);
    ASSERT_EQ(uids.reread(), SubordinateUids::Look::swapped);
    std::atomic<bool> done = false;
    std::atomic<int> replaced = 0;
    std::thread rewriter([&] {
        for (int i = 1; !done; ++i, ++replaced) replace(users, versions[i % 2]);
    });
    int looks = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end || replaced < 20) {
        ++looks;
        if (uids.reread() == SubordinateUids::Look::kept) ++failed;
        const auto account = uids.accountOf(100005);
        EXPECT_TRUE(account == 1000 || account == 1001) << account;
    }
    done = true;
    rewriter.join();
    EXPECT_EQ(failed, 0) << "of " << looks << " looks, with " << replaced << " replacements";
}

// Watched, each file is followed as it changes, replaced or written in
// place, and who is an administrator is found again when the users or the
// groups change, and only then.
TEST(SubordinateUids, WatchedFilesAreFollowedAndAdministratorsFoundAgainOnlyWhenUsersOrGroupsChange) {
    using namespace subordinatetest;
    tervanquil::netfilter::testing::ScratchDirectory scratch;
    const auto file = scratch.path / "subuid", users = scratch.path / "passwd", groups = scratch.path / "group";
    std::ofstream(file) << "alice:100000:65536\n";
    replace(users, usersText(1000, "/bin/sh"));
    replace(groups, "sudo:x:27:\n");
    std::atomic<int> passes = 0;
    std::atomic<std::uint32_t> administrator = 0;
    auto uids = std::make_unique<SubordinateUids>(file, users);
    uids->findAdministrators(
        [&]() -> std::vector<std::uint32_t> {
            ++passes;
            if (const std::uint32_t uid = administrator) return {uid};
            return {};
        },
        groups);
    uids->watch();
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(uids->isAdministrator(0));
    EXPECT_FALSE(uids->isAdministrator(1000));

    administrator = 1000;
    replace(groups, "sudo:x:27:alice\n");
    EXPECT_TRUE(becomes([&] { return uids->isAdministrator(1000); })) << "a groups file replaced";

    const int before = passes;
    replace(file, "alice:200000:10\n");
    EXPECT_TRUE(becomes([&] { return uids->accountOf(200005) == 1000; })) << "a ranges file replaced";
    EXPECT_EQ(uids->accountOf(100005), 100005u);
    EXPECT_EQ(passes, before) << "the ranges alone name no administrator";
    std::ofstream(users) << usersText(1002, "/bin/sh");
    EXPECT_TRUE(becomes([&] { return uids->accountOf(200005) == 1002; })) << "a users file written in place";
    EXPECT_TRUE(becomes([&] { return passes > before; })) << "the users changed";

    administrator = 0;
    std::ofstream(groups) << "sudo:x:27:\n";
    EXPECT_TRUE(becomes([&] { return !uids->isAdministrator(1000); })) << "a groups file written in place";
    uids.reset(); // and the watcher ends at once
}

} // namespace
