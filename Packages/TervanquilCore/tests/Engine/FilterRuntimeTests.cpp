/*
 * Unit-tests FilterRuntime on its own: its defaults, how its writers store values, the generation
 * that moves on with each real change, the unlock window measured on the simulated clock, and the
 * lifeline switch. It also checks MonotonicClock against the kernel's boot id file and the strict
 * form that bootIDFrom accepts.
 */
#include "TervanquilCore/Engine/FilterRuntime.hpp"
#include "TervanquilCore/Engine/MonotonicClock.hpp"

#include "../Support/ModelFixtures.hpp"

#include <fstream>
#include <functional>
#include <iterator>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

const Flow kMail = flowTo("mail.example", "1.2.3.4", 993);
// A flow from the package download helper, which the lifeline test shows being let through in ask
// mode.
const Flow kPackageDownload = flow(Destination("deb.example", "5.6.7.8", 443),
                       process("/usr/lib/apt/methods/http", std::nullopt, "apt", std::nullopt, true));

TEST(FilterRuntime, StartsMonitoringWithDefaults) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
    EXPECT_EQ(runtime.decide(kMail, kNow), Decision::settled(Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly)));
    EXPECT_EQ(runtime.mode(), FilterMode::monitorOnly());
    EXPECT_TRUE(runtime.rules().empty());
    EXPECT_EQ(runtime.policy(), PromptPolicy());
    EXPECT_EQ(runtime.policy().timeout, 30.0);
    EXPECT_EQ(runtime.unlockedUntil(), std::nullopt);
    EXPECT_TRUE(runtime.promptsEnabled());
}

// Every stored value reads back unchanged except the policy, whose negative timeout is raised to
// 0.1.
TEST(FilterRuntime, WritersStoreWhatTheyAreGiven) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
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

// A verdict remembered under one generation is reused only while it lasts:
// every change of what decides moves it on; storing what is there already
// (the coordinator does so at every tick) does not.
TEST(FilterRuntime, EveryChangeAndOnlyAChangeMovesTheGenerationOn) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
    // One writer for each piece of state, each storing a value that differs from the defaults.
    const std::function<void()> changes[] = {
        [&] { runtime.update(FilterMode::ask()); },
        [&] { runtime.update(std::vector<Rule>{userRule(Verdict::deny)}); },
        [&] { runtime.update(PromptPolicy{5, Verdict::allow}); },
        [&] { runtime.updateUnlockedUntil(12.5); },
        [&] { runtime.updatePromptsEnabled(false); },
        [&] { runtime.updateLifeline(false); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const auto before = runtime.generation();
        changes[i]();
        EXPECT_GT(runtime.generation(), before) << "change " << i;
    }
    const auto settled = runtime.generation();
    // Running them again stores equal values and must leave the generation alone. The rule change
    // is skipped because calling userRule again gives a different rule, which would be a real
    // change.
    for (std::size_t i = 0; i < std::size(changes); ++i)
        if (i != 1) changes[i]();
    EXPECT_EQ(runtime.generation(), settled);
}

// The clock's uptime starts at 50 and the unlock ends at 100, and until then the unlock outranks
// even a managed deny rule in block-everything mode. Advancing 49.5 leaves it unlocked, and the
// last 0.5 reaches the end, which no longer counts.
TEST(FilterRuntime, UnlockWindowAllowsEverythingUntilItsEnd) {
    auto time = std::make_shared<orv::SimulatedTime>(kNow, 50);
    FilterRuntime runtime(time);
    const Rule managedDeny = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    runtime.update(FilterMode::blockEverything());
    runtime.update(std::vector<Rule>{managedDeny});

    const Decision unlocked = Decision::settled(Verdict::allow, Reason::unlocked());
    const Decision byRule = Decision::settled(Verdict::deny, Reason::rule(managedDeny.id, RuleOrigin::managed));
    runtime.updateUnlockedUntil(100.0);
    EXPECT_EQ(runtime.decide(kMail, kNow), unlocked);
    runtime.updateUnlockedUntil(std::nullopt);
    EXPECT_EQ(runtime.decide(kMail, kNow), byRule);

    runtime.updateUnlockedUntil(100.0);
    time->advance(49.5);
    EXPECT_EQ(runtime.decide(kMail, kNow), unlocked);
    time->advance(0.5);
    EXPECT_EQ(runtime.decide(kMail, kNow), byRule);
}

// The lifeline is on by default and lets the package download through in ask mode; switched off,
// the same flow needs a prompt.
TEST(FilterRuntime, LifelineSwitchReachesTheDecision) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
    runtime.update(FilterMode::ask());
    EXPECT_EQ(runtime.decide(kPackageDownload, kNow), Decision::settled(Verdict::allow, Reason::lifeline()));
    runtime.updateLifeline(false);
    EXPECT_EQ(runtime.decide(kPackageDownload, kNow), Decision::needsPrompt());
}

// seconds() is positive and never goes back. bootID() gives the same value on each call, equal to
// the first line of the kernel's boot id file.
TEST(MonotonicClock, CountsFromBootAndKeepsTheKernelsBootID) {
    const double first = MonotonicClock::seconds();
    EXPECT_GT(first, 0);
    EXPECT_GE(MonotonicClock::seconds(), first);

    const std::string& id = MonotonicClock::bootID();
    EXPECT_EQ(MonotonicClock::bootID(), id);
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string kernels;
    std::getline(file, kernels);
    EXPECT_EQ(id, kernels);
}

// Only the lowercase hyphenated form, with at most one trailing newline, is accepted; any other
// text gives an empty id.
TEST(MonotonicClock, ReadsOnlyTheKernelsFormOfABootID) {
    struct Case {
        std::string text, id;
    };
    const Case cases[] = {
        {"3f2c6a1e-9b0d-4c7e-8a55-0123456789ab\n", "3f2c6a1e-9b0d-4c7e-8a55-0123456789ab"},
        {"3f2c6a1e-9b0d-4c7e-8a55-0123456789ab", "3f2c6a1e-9b0d-4c7e-8a55-0123456789ab"},
        {"1765700000", ""}, // the boot time an older filter stored
        {"0", ""},
        {"", ""},
        {"3F2C6A1E-9B0D-4C7E-8A55-0123456789AB", ""},
        {"3f2c6a1e-9b0d-4c7e-8a55-0123456789ab\n\n", ""},
        {"3f2c6a1e+9b0d-4c7e-8a55-0123456789ab", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MonotonicClock::bootIDFrom(c.text), c.id) << c.text;
}

} // namespace
} // namespace tervanquil
