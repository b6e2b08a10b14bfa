#include "TervanquilCore/Engine/FilterRuntime.hpp"
#include "TervanquilCore/Engine/MonotonicClock.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

const Flow kMail = flowTo("mail.example", "1.2.3.4", 993);
const Flow kMDM = flow(Destination("mdm.example", "5.6.7.8", 443),
                       process("/usr/libexec/mdmclient", std::nullopt, "com.apple.mdmclient", std::nullopt, true));

TEST(FilterRuntime, StartsMonitoringWithDefaults) {
    FilterRuntime runtime([] { return 0.0; });
    EXPECT_EQ(runtime.decide(kMail, kNow), Decision::settled(Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly)));
    EXPECT_EQ(runtime.mode(), FilterMode::monitorOnly());
    EXPECT_TRUE(runtime.rules().empty());
    EXPECT_EQ(runtime.policy(), PromptPolicy());
    EXPECT_EQ(runtime.policy().timeout, 30.0);
    EXPECT_EQ(runtime.unlockedUntil(), std::nullopt);
    EXPECT_TRUE(runtime.promptsEnabled());
}

TEST(FilterRuntime, WritersStoreWhatTheyAreGiven) {
    FilterRuntime runtime([] { return 0.0; });
    const Rule r = userRule(Verdict::deny);
    runtime.update(FilterMode::allowEverything(kNow));
    runtime.update(std::vector<Rule>{r});
    runtime.update(PromptPolicy{-1, Verdict::allow});
    runtime.updateUnlockedUntil(12.5);
    runtime.updatePromptsEnabled(false);
    EXPECT_EQ(runtime.mode(), FilterMode::allowEverything(kNow));
    EXPECT_EQ(runtime.rules(), std::vector<Rule>{r});
    EXPECT_EQ(runtime.policy(), (PromptPolicy{0.1, Verdict::allow}));
    EXPECT_EQ(runtime.unlockedUntil(), 12.5);
    EXPECT_FALSE(runtime.promptsEnabled());
}

TEST(FilterRuntime, UnlockWindowAllowsEverythingUntilItsEnd) {
    double uptime = 99.999;
    FilterRuntime runtime([&] { return uptime; });
    const Rule managedDeny = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    runtime.update(FilterMode::blockEverything());
    runtime.update(std::vector<Rule>{managedDeny});
    runtime.updateUnlockedUntil(100.0);

    const Decision unlocked = Decision::settled(Verdict::allow, Reason::unlocked());
    const Decision byRule = Decision::settled(Verdict::deny, Reason::rule(managedDeny.id, RuleOrigin::managed));
    EXPECT_EQ(runtime.decide(kMail, kNow), unlocked);
    uptime = 100.0;
    EXPECT_EQ(runtime.decide(kMail, kNow), byRule);

    uptime = 50;
    EXPECT_EQ(runtime.decide(kMail, kNow), unlocked);
    runtime.updateUnlockedUntil(std::nullopt);
    EXPECT_EQ(runtime.decide(kMail, kNow), byRule);
}

TEST(FilterRuntime, LifelineSwitchReachesTheDecision) {
    FilterRuntime runtime([] { return 0.0; });
    runtime.update(FilterMode::ask());
    EXPECT_EQ(runtime.decide(kMDM, kNow), Decision::settled(Verdict::allow, Reason::lifeline()));
    runtime.updateLifeline(false);
    EXPECT_EQ(runtime.decide(kMDM, kNow), Decision::needsPrompt());
}

TEST(MonotonicClock, CountsFromBootAndKeepsItsBootID) {
    const double first = MonotonicClock::seconds();
    EXPECT_GT(first, 0);
    EXPECT_GE(MonotonicClock::seconds(), first);

    const std::string& id = MonotonicClock::bootID();
    EXPECT_EQ(MonotonicClock::bootID(), id);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_TRUE(id == "0" || id.front() != '0') << id;
}

} // namespace
} // namespace tervanquil
