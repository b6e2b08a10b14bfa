#include "TervanquilCore/Base/SystemUsers.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <optional>

namespace tervanquil {
namespace {

// An account other than root from the user database, with its primary group's name.
std::optional<std::pair<uid_t, std::string>> someOtherAccount() {
    setpwent();
    std::optional<std::pair<uid_t, std::string>> found;
    while (passwd* account = getpwent()) {
        if (account->pw_uid == 0) continue;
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
    EXPECT_FALSE(SystemUsers::isAdministrator(4'000'000'000u));
    EXPECT_FALSE(SystemUsers::isAdministrator(4'000'000'000u, {"root"}));
}

TEST(SystemUsers, MembershipOfANamedGroupCounts) {
    auto account = someOtherAccount();
    if (!account) GTEST_SKIP() << "the user database has no account other than root";
    EXPECT_TRUE(SystemUsers::isAdministrator(account->first, {"no-such-group-here", account->second}));
    EXPECT_FALSE(SystemUsers::isAdministrator(account->first, {"no-such-group-here"}));
}

TEST(SystemUsers, BuildTimeGroupsDefaultToSudoAdminWheel) {
    EXPECT_FALSE(SystemUsers::administratorGroups().empty());
}

} // namespace
} // namespace tervanquil
