/*
 * Tests AppIdentity: the dev-mode variable name and its effect on data folders, the fallback for
 * the data home, equality and hashing, the signing requirement text and the build's version
 * values. Environment changes go through ScopedEnv, so each test leaves the variables as it found
 * them.
 */
#include "OrvCore/AppIdentity.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using orv::AppIdentity;

namespace {

// Sets a variable for its own lifetime, or unsets it when the value is null, then restores the
// earlier value or unsets it again.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> saved;
    ScopedEnv(std::string name_, const char* value) : name(std::move(name_)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (saved)
            setenv(name.c_str(), saved->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace

TEST(AppIdentity, DevModeVariableDefaultsToNameInCapitals) {
    EXPECT_EQ(AppIdentity("agent", "com.x.agent", "T1").devModeVariable, "AGENT_DEV");
    EXPECT_EQ(AppIdentity("agent", "com.x.agent", "T1", "OTHER").devModeVariable, "OTHER");
}

TEST(AppIdentity, DirectoriesFollowDevMode) {
    ScopedEnv data("XDG_DATA_HOME", "/home/u/.data");
    AppIdentity identity("Agent", "com.x.agent", "T1");
    struct Case { const char* value; bool dev; const char* user; const char* system; };
    // Only the exact value "1" turns dev mode on; "true" and "1 " with a trailing space count as
    // off. In dev mode both folders become the user's "-Dev" folder, while otherwise the system
    // folder uses the lowercased name.
    const Case cases[] = {
        {"1", true, "/home/u/.data/Agent-Dev", "/home/u/.data/Agent-Dev"},
        {"true", false, "/home/u/.data/Agent", "/var/lib/agent"},
        {nullptr, false, "/home/u/.data/Agent", "/var/lib/agent"},
        {"1 ", false, "/home/u/.data/Agent", "/var/lib/agent"},
    };
    for (const auto& c : cases) {
        ScopedEnv dev("AGENT_DEV", c.value);
        EXPECT_EQ(identity.isDevMode(), c.dev) << (c.value ? c.value : "unset");
        EXPECT_EQ(identity.userSupportDirectory(), c.user);
        EXPECT_EQ(identity.systemSupportDirectory(), c.system);
    }
}

TEST(AppIdentity, DataHomeFallsBackToHome) {
    // A relative XDG_DATA_HOME is ignored, so HOME plus .local/share is used instead.
    ScopedEnv data("XDG_DATA_HOME", "relative/not/allowed");
    ScopedEnv home("HOME", "/home/v");
    EXPECT_EQ(orv::userDataHome(), "/home/v/.local/share");
}

TEST(AppIdentity, EqualityAndHashCoverEveryField) {
    AppIdentity a("a", "b", "c", "D1");
    AppIdentity b("a", "b", "c", "D2");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, AppIdentity("a", "b", "c", "D1"));
    EXPECT_EQ(std::hash<AppIdentity>{}(a), std::hash<AppIdentity>{}(AppIdentity("a", "b", "c", "D1")));
}

TEST(AppIdentity, RequirementNamesTheTeamInQuotes) {
    auto requirement = AppIdentity("a", "com.x", "ABCDE12345").codeSigningRequirement();
    EXPECT_EQ(requirement, "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
    // Exactly two quote characters means the team ID appears quoted once and nothing else adds
    // quotes.
    EXPECT_EQ(std::count(requirement.begin(), requirement.end(), '"'), 2);
}

TEST(AppIdentity, VersionAndBuildComeFromTheBuild) {
    EXPECT_FALSE(AppIdentity::appVersion().empty());
    // Rejecting 0.0.0 means the build must supply a real version.
    EXPECT_NE(AppIdentity::appVersion(), "0.0.0");
    EXPECT_FALSE(AppIdentity::appBuild().empty());
    AppIdentity identity("a", "com.x.a", "T");
    EXPECT_EQ(identity.logSubsystem(), "com.x.a");
    EXPECT_EQ(identity.preferencesDomain(), "com.x.a");
}
