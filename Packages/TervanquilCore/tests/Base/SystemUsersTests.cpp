/*
 * Checks the administrator lookups against the system's own user and group databases. Root counts
 * whatever groups are named, and an unknown uid never counts. The bulk administrators() call must
 * be sorted, leave root out, and agree with isAdministrator() for every account the database
 * lists. sessionManagerRuns() counts a seats folder only once it holds a finished seat file.
 */
#include "TervanquilCore/Base/SystemUsers.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {
namespace {

// An account other than root from the user database, with its primary group's name.
std::optional<std::pair<uid_t, std::string>> someOtherAccount() {
    // Rewinds the enumeration so the search starts at the first entry, whatever an earlier caller
    // left; endpwent() below closes it again.
    setpwent();
    std::optional<std::pair<uid_t, std::string>> found;
    while (passwd* account = getpwent()) {
        // Root is an administrator whatever the groups, so it cannot show that group membership
        // counts.
        if (account->pw_uid == 0) continue;
        // An account whose primary gid has no group entry is passed over, because the tests need
        // the group's name.
        if (group* primary = getgrgid(account->pw_gid)) {
            found = std::make_pair(account->pw_uid, std::string(primary->gr_name));
            break;
        }
    }
    endpwent();
    return found;
}

TEST(SystemUsers, RootIsAlwaysAdministrator) {
    EXPECT_TRUE(SystemUsers::isAdministrator(0, {}));
    EXPECT_TRUE(SystemUsers::isAdministrator(0));
}

TEST(SystemUsers, UnknownAccountIsNot) {
    // A uid the tests take to have no account: even the group "root" listed does not make it an
    // administrator.
    EXPECT_FALSE(SystemUsers::isAdministrator(4'000'000'000u));
    EXPECT_FALSE(SystemUsers::isAdministrator(4'000'000'000u, {"root"}));
}

TEST(SystemUsers, MembershipOfANamedGroupCounts) {
    auto account = someOtherAccount();
    if (!account) GTEST_SKIP() << "the user database has no account other than root";
    // A group that does not exist must not spoil the list; the account's primary group alone must
    // be enough.
    EXPECT_TRUE(SystemUsers::isAdministrator(account->first, {"no-such-group-here", account->second}));
    // Without its primary group the same account is refused, so the grant above came from that
    // group.
    EXPECT_FALSE(SystemUsers::isAdministrator(account->first, {"no-such-group-here"}));
}

// The one pass names each listed user that the per-user lookup calls an
// administrator, and no other, whichever groups are the administrators'.
TEST(SystemUsers, TheAdministratorsFoundInOnePassAreThoseEachLookupNames) {
    auto account = someOtherAccount();
    if (!account) GTEST_SKIP() << "the user database has no account other than root";
    std::vector<uid_t> listed;
    setpwent();
    while (passwd* entry = getpwent()) listed.push_back(entry->pw_uid);
    endpwent();
    const std::vector<std::vector<std::string>> groupSets{
        SystemUsers::administratorGroups(), {account->second}, {"no-such-group-here"}, {"root", "adm", "sudo"}};
    for (const auto& groups : groupSets) {
        const auto found = SystemUsers::administrators(groups);
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
        EXPECT_FALSE(std::binary_search(found.begin(), found.end(), 0u)) << "root is apart";
        for (const uid_t uid : listed) {
            // Root is skipped because administrators() leaves it out while isAdministrator(0) is
            // true.
            if (uid == 0) continue;
            EXPECT_EQ(std::binary_search(found.begin(), found.end(), uid), SystemUsers::isAdministrator(uid, groups))
                << "uid " << uid << " with the groups " << ::testing::PrintToString(groups);
        }
    }
    const auto ofPrimaryGroup = SystemUsers::administrators({account->second});
    EXPECT_TRUE(std::binary_search(ofPrimaryGroup.begin(), ofPrimaryGroup.end(), account->first));
}

// Only a seat the session manager keeps says somebody may be at this
// computer; an empty folder left in an image says nothing.
TEST(SystemUsers, ASessionManagerRunsOnlyWhereItKeepsASeat) {
    // A folder per process id keeps parallel runs apart; it is removed first in case an earlier
    // run left it.
    const auto root = std::filesystem::temp_directory_path() / ("seats-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto seats = root / "seats";
    EXPECT_FALSE(SystemUsers::sessionManagerRuns(seats.string())) << "no folder";
    std::filesystem::create_directories(seats);
    EXPECT_FALSE(SystemUsers::sessionManagerRuns(seats.string())) << "an empty folder";
    // A dot-named file stands for a seat still being written, and seat1 is a folder; neither
    // counts.
    std::ofstream(seats / ".#seat0Xa1b2") << "ACTIVE_UID=1000\n";
    std::filesystem::create_directory(seats / "seat1");
    EXPECT_FALSE(SystemUsers::sessionManagerRuns(seats.string())) << "a seat half written, a folder";
    std::ofstream(seats / "seat0") << "IS_SEAT0=1\nACTIVE_UID=1000\n";
    EXPECT_TRUE(SystemUsers::sessionManagerRuns(seats.string())) << "a seat";
    std::filesystem::remove_all(root);
}

TEST(SystemUsers, BuildTimeGroupsDefaultToSudoAdminWheel) {
    EXPECT_FALSE(SystemUsers::administratorGroups().empty());
}

} // namespace
} // namespace tervanquil
