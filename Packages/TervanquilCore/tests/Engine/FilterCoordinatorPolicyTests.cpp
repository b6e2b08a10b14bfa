/*
 * Checks how FilterCoordinator folds a ManagedPolicy into what the FilterRuntime and HistoryStore
 * enforce, using the CoordinatorTest fixture's start() and run() helpers and the audit events it
 * captures. Each test starts the coordinator, applies one or more policies, and compares the
 * runtime's state, the settings file on disk and the audit lines. A default-constructed
 * ManagedPolicy means no profile, and profile() gives a base profile that each test adjusts field
 * by field. Throughout, the user's own settings are kept apart from the profile's forced values,
 * so they come back when the profile is removed.
 */
#include "CoordinatorFixture.hpp"

#include <limits>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

using FilterCoordinatorPolicy = CoordinatorTest;

// Managed deny rule for one host and any app; the runtime holds three rules with no profile, so
// three of these raise its count to six.
Rule managedRule(std::string host) {
    return userRule(Verdict::deny, DestinationMatch::host(std::move(host)), AppMatch::any(), RuleOrigin::managed);
}

// Unlock key with fixed 32-byte material, where only notAfter varies from key to key.
UnlockKey key(std::optional<Date> notAfter) { return UnlockKey{"helpdesk", Bytes(32, 7), notAfter}; }

TEST_F(FilterCoordinatorPolicy, NoProfileAtStartAuditsNothingAndRestoresTheUsersChoices) {
    // A settings file written before start() holds the user's blockList mode, a 0.01 s timeout
    // with an allow fallback and no retention figure; start() has to load it.
    orv::writeFileAtomically(settingsURL, TervanquilIPC::encode(FilterCoordinator::Settings{
                                              FilterMode::blockList(), PromptPolicy(0.01, Verdict::allow), std::nullopt}));
    start();
    run(coordinator->refreshRules());
    run(coordinator->applyManagedPolicy(ManagedPolicy()));
    EXPECT_TRUE(audits.empty());
    // No managed rules are added, so the count stays at what refreshRules loaded.
    EXPECT_EQ(runtime->rules().size(), 3u);
    EXPECT_EQ(runtime->mode(), FilterMode::blockList());
    EXPECT_EQ(runtime->policy(), PromptPolicy(0.1, Verdict::allow)) << "the floor comes with the first policy";
    EXPECT_TRUE(runtime->promptsEnabled());
}

TEST_F(FilterCoordinatorPolicy, AppliedProfileIsAuditedInOneLine) {
    start();
    ManagedPolicy policy = profile();
    policy.rules = {managedRule("a.example"), managedRule("b.example"), managedRule("c.example")};
    policy.startMode = FilterMode::blockList();
    policy.endUserVisibility = false;
    policy.managementLifeline = true;
    // One key expires an hour after kNow and the other at kNow itself; the audit line counts only
    // the first, as "1 unlock key".
    policy.unlockKeys = {key(kNow + std::chrono::hours(1)), key(kNow)};
    policy.logDecisions = LogDecisions::denied;
    // Two warnings show up at the end of the line as "2 entries ignored".
    policy.warnings = {"one", "two"};
    // Each policy field set above has its own part of the single line, in the order rules, mode,
    // visibility, lifeline, keys, logging, ignored entries.
    const std::string applied = "profile applied: 3 rules, mode blockList, app hidden, lifeline on, 1 unlock key, "
                                "decisions logged: denied, 2 entries ignored";

    run(coordinator->applyManagedPolicy(policy));
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0], AuditEvent(AuditEvent::Level::notice, applied));
    EXPECT_EQ(runtime->mode(), FilterMode::blockList());
    EXPECT_EQ(runtime->rules().size(), 6u);
    // Hiding the application switches prompts off.
    EXPECT_FALSE(runtime->promptsEnabled());

    // Applying the same profile again audits it again, the first empty policy audits the removal,
    // and the second empty one adds no line since no profile is left to remove.
    run(coordinator->applyManagedPolicy(policy));
    run(coordinator->applyManagedPolicy(ManagedPolicy()));
    run(coordinator->applyManagedPolicy(ManagedPolicy()));
    EXPECT_EQ(auditMessages(), (std::vector<std::string>{applied, applied,
                                                         "profile removed: the user's own settings apply again"}));
    EXPECT_EQ(runtime->rules().size(), 3u);
    // The user never chose a mode in this test, so the removal leaves monitorOnly.
    EXPECT_EQ(runtime->mode(), FilterMode::monitorOnly());
    EXPECT_TRUE(runtime->promptsEnabled());

    audits.clear();
    ManagedPolicy plain = profile();
    plain.managementLifeline = false;
    plain.logDecisions = LogDecisions::all;
    // With no warnings the line has no "entries ignored" part, and a profile without a startMode
    // reports "mode not forced".
    run(coordinator->applyManagedPolicy(plain));
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"profile applied: 0 rules, mode not forced, app visible, "
                                                        "lifeline off, 0 unlock keys, decisions logged: all"});
}

TEST_F(FilterCoordinatorPolicy, PromptPolicyInForce) {
    start();
    // The user's policy is 20 s with allow; each case below overrides only the fields the profile
    // sets.
    run(coordinator->setPolicy(PromptPolicy(20, Verdict::allow)));
    struct Case {
        std::optional<double> timeout;
        std::optional<Verdict> fallback;
        PromptPolicy expected;
    };
    // Trace: a 0 s timeout is raised to the 0.1 s floor while the user's allow stays; a deny
    // fallback alone keeps the user's 20 s; both fields replace both; neither leaves 20 s with
    // allow.
    const Case cases[] = {
        {0.0, std::nullopt, PromptPolicy(0.1, Verdict::allow)},
        {std::nullopt, Verdict::deny, PromptPolicy(20, Verdict::deny)},
        {45.0, Verdict::deny, PromptPolicy(45, Verdict::deny)},
        {std::nullopt, std::nullopt, PromptPolicy(20, Verdict::allow)},
    };
    for (const Case& c : cases) {
        ManagedPolicy policy = profile();
        policy.promptTimeout = c.timeout;
        policy.promptFallback = c.fallback;
        run(coordinator->applyManagedPolicy(policy));
        EXPECT_EQ(runtime->policy(), c.expected);
    }
    // A visible profile lets the user change the policy; the profile's values stay in force.
    ManagedPolicy policy = profile();
    policy.promptFallback = Verdict::deny;
    run(coordinator->applyManagedPolicy(policy));
    // The change is accepted and saved, but the runtime combines the user's new 5 s with the
    // profile's deny, while the settings file keeps the user's allow as sent.
    EXPECT_TRUE(run(coordinator->setPolicy(PromptPolicy(5, Verdict::allow))));
    EXPECT_EQ(runtime->policy(), PromptPolicy(5, Verdict::deny));
    EXPECT_EQ(TervanquilIPC::decode<FilterCoordinator::Settings>(readFile(settingsURL)).policy,
              PromptPolicy(5, Verdict::allow));
}

TEST_F(FilterCoordinatorPolicy, AHiddenApplicationCannotChangeThePolicy) {
    start();
    run(coordinator->setPolicy(PromptPolicy(20, Verdict::allow)));
    ManagedPolicy policy = profile();
    policy.endUserVisibility = false;
    run(coordinator->applyManagedPolicy(policy));
    audits.clear();
    const std::string before = readFile(settingsURL);
    // The refusal is silent: unlike a refused mode change, it writes no audit line and leaves the
    // settings file byte for byte as it was.
    EXPECT_FALSE(run(coordinator->setPolicy(PromptPolicy(5, Verdict::deny))));
    EXPECT_EQ(runtime->policy(), PromptPolicy(20, Verdict::allow));
    EXPECT_EQ(readFile(settingsURL), before);
    EXPECT_TRUE(audits.empty());
}

TEST_F(FilterCoordinatorPolicy, ForcedModeRefusesOtherModes) {
    start();
    ManagedPolicy policy = profile();
    policy.startMode = FilterMode::ask();
    run(coordinator->applyManagedPolicy(policy));
    audits.clear();
    // Asking for the very mode the profile forces is accepted, and it is saved as the user's own
    // mode.
    EXPECT_TRUE(run(coordinator->setMode(FilterMode::ask())));
    EXPECT_EQ(TervanquilIPC::decode<FilterCoordinator::Settings>(readFile(settingsURL)).mode, FilterMode::ask());
    EXPECT_FALSE(run(coordinator->setMode(FilterMode::monitorOnly())));
    EXPECT_EQ(audits, (std::vector<AuditEvent>{
                          AuditEvent(AuditEvent::Level::warning, "mode change refused: the profile forces ask")}));
    EXPECT_EQ(runtime->mode(), FilterMode::ask());

    // A request for allow-everything with a later expiry than the forced one still counts as
    // another mode and is refused.
    policy.startMode = FilterMode::allowEverything(kNow + std::chrono::hours(1));
    run(coordinator->applyManagedPolicy(policy));
    EXPECT_FALSE(run(coordinator->setMode(FilterMode::allowEverything(kNow + std::chrono::hours(2)))));

    // Removing the profile gives the user's mode back, an expired allow-everything as ask.
    ManagedPolicy none;
    // The user's saved mode is ask from the accepted request above, so removing the profile
    // restores ask.
    run(coordinator->applyManagedPolicy(none));
    EXPECT_EQ(runtime->mode(), FilterMode::ask());
    // The user picks allow-everything for 10 s; the profile is reapplied and 10 s pass, so at
    // removal the user's mode has expired and ask applies instead.
    run(coordinator->setMode(FilterMode::allowEverything(kNow + std::chrono::seconds(10))));
    run(coordinator->applyManagedPolicy(policy));
    time->advance(10);
    run(coordinator->applyManagedPolicy(none));
    EXPECT_EQ(runtime->mode(), FilterMode::ask());
}

// The history keeps the profile's retention while one forces it, and the
// user's own once none does, also after a restart: no application has to
// send it again. A change while the profile forces one waits for its end.
TEST_F(FilterCoordinatorPolicy, HistoryRetentionIsTheProfilesWhileItForcesOneElseTheUsersKeptAcrossRestarts) {
    start();
    // The limits the history starts with, before any profile or user choice.
    const auto initial = run(history->limits());
    run(coordinator->applyManagedPolicy(profile()));
    EXPECT_EQ(run(history->limits()), initial) << "a profile without one changes nothing";
    const auto days = [](std::int64_t n) { return HistoryStore::Limits::withRetentionDays(n, 200000, 100000000); };
    const auto status = [&] { return run(coordinator->status(false, "1")); };
    // Fourteen days is reported while neither the user nor a profile has set a figure.
    EXPECT_EQ(status().retentionDays, 14);
    EXPECT_TRUE(status().lockedSettings.empty());

    ManagedPolicy policy = profile();
    policy.historyRetentionDays = 7;
    policy.promptFallback = Verdict::allow;
    run(coordinator->applyManagedPolicy(policy));
    EXPECT_EQ(run(history->limits()), days(7));
    // The user's 5 is saved, but not applied while the profile forces 7.
    run(coordinator->setHistoryRetention(5));
    EXPECT_EQ(run(history->limits()), days(7)) << "the profile's counts";
    EXPECT_EQ(status().retentionDays, 7);
    // Both fields this profile sets are listed as locked, fallback first.
    EXPECT_EQ(status().lockedSettings, (std::vector<std::string>{"PromptFallback", "HistoryRetentionDays"}));

    // A profile without historyRetentionDays releases the lock, and the user's saved 5 takes over.
    run(coordinator->applyManagedPolicy(profile()));
    EXPECT_EQ(run(history->limits()), days(5)) << "the user's, once the profile lets go";
    EXPECT_EQ(status().retentionDays, 5);

    // Resetting the history and calling start() again makes a restart; until a policy is applied
    // the history still has its initial limits, and the saved 5 is applied only by
    // applyManagedPolicy.
    history.reset();
    start();
    EXPECT_EQ(run(history->limits()), initial);
    run(coordinator->applyManagedPolicy(ManagedPolicy()));
    EXPECT_EQ(run(history->limits()), days(5)) << "kept across a restart";
    EXPECT_EQ(status().retentionDays, 5);
}

// What the status reports is what the history keeps, whoever asked for
// what: a raw caller, an older filter's settings file or a profile.
TEST_F(FilterCoordinatorPolicy, TheStatusReportsTheRetentionTheHistoryKeeps) {
    start();
    const auto days = [](std::int64_t n) { return HistoryStore::Limits::withRetentionDays(n, 200000, 100000000); };
    const auto status = [&] { return run(coordinator->status(false, "1")); };
    struct Case {
        std::int64_t asked;
        std::int64_t kept;
    };
    // Any figure below 1, down to the int64 minimum, is raised to 1; figures from 1 upward,
    // including 36501, are kept unchanged.
    const Case cases[] = {
        {0, 1}, {-5, 1}, {std::numeric_limits<std::int64_t>::min(), 1}, {1, 1}, {30, 30}, {36501, 36501},
        // "Never prune by age": kept as asked, not cut to a lesser figure.
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Each case is checked three ways: the status, the history's limits and the figure saved
        // in the settings file.
        run(coordinator->setHistoryRetention(c.asked));
        EXPECT_EQ(status().retentionDays, c.kept);
        EXPECT_EQ(run(history->limits()), days(c.kept));
        EXPECT_EQ(TervanquilIPC::decode<FilterCoordinator::Settings>(readFile(settingsURL)).retentionDays, c.kept);

        // The same figure forced by a profile is clamped the same way, then released by applying a
        // profile that sets none, so the next case starts from the user's value.
        ManagedPolicy policy = profile();
        policy.historyRetentionDays = c.asked;
        run(coordinator->applyManagedPolicy(policy));
        EXPECT_EQ(status().retentionDays, c.kept) << "forced by a profile";
        EXPECT_EQ(run(history->limits()), days(c.kept));
        run(coordinator->applyManagedPolicy(profile()));
    }

    // A settings file an older filter wrote with the figure as it was sent.
    history.reset();
    // The stored -5 has to be clamped to 1 when it is read back at start.
    orv::writeFileAtomically(settingsURL, TervanquilIPC::encode(FilterCoordinator::Settings{
                                              FilterMode::ask(), PromptPolicy(30, Verdict::deny), std::int64_t{-5}}));
    start();
    run(coordinator->applyManagedPolicy(ManagedPolicy()));
    EXPECT_EQ(status().retentionDays, 1);
    EXPECT_EQ(run(history->limits()), days(1));
}

TEST_F(FilterCoordinatorPolicy, LocksAndCapture) {
    start();
    EXPECT_FALSE(run(coordinator->userRulesLocked()));
    EXPECT_TRUE(run(coordinator->captureAllowed()));
    EXPECT_TRUE(run(coordinator->endUserVisible()));

    // A visible profile that says nothing about capture still disallows it, while user rules stay
    // unlocked.
    run(coordinator->applyManagedPolicy(profile()));
    EXPECT_FALSE(run(coordinator->userRulesLocked()));
    EXPECT_FALSE(run(coordinator->captureAllowed()));

    ManagedPolicy hidden = profile();
    hidden.endUserVisibility = false;
    hidden.allowCapture = true;
    // A hidden profile locks user rules and hides the application, yet allowCapture set to true
    // still permits capture.
    run(coordinator->applyManagedPolicy(hidden));
    EXPECT_TRUE(run(coordinator->userRulesLocked()));
    EXPECT_FALSE(run(coordinator->endUserVisible()));
    EXPECT_TRUE(run(coordinator->captureAllowed()));

    // Managed rules hide the application unless the profile says otherwise.
    ManagedPolicy restricting = profile();
    restricting.rules = {managedRule("a.example")};
    run(coordinator->applyManagedPolicy(restricting));
    // profile() alone left rules unlocked above, so the lock here comes from the managed rule.
    EXPECT_TRUE(run(coordinator->userRulesLocked()));
}

TEST_F(FilterCoordinatorPolicy, AuditLinesForCaptureAndRefusals) {
    start();
    ManagedPolicy policy = profile();
    // With logDestinations set, every expected event below has its final argument true, including
    // the refusal that has no destination.
    policy.logDestinations = true;
    run(coordinator->applyManagedPolicy(policy));
    audits.clear();
    run(coordinator->auditCapture("capture started", "a.example:443"));
    // Refusals are logged at warning level with a fixed prefix, captures at notice level as given.
    run(coordinator->auditRefusal("rule change"));
    // A newline in the message and a backslash in the destination are escaped: the newline becomes
    // a backslash and n, and one backslash becomes two.
    run(coordinator->auditCapture("capture of /tmp/x\ny", "a\\b"));
    EXPECT_EQ(audits, (std::vector<AuditEvent>{
                          AuditEvent(AuditEvent::Level::notice, "capture started", "a.example:443", true),
                          AuditEvent(AuditEvent::Level::warning, "refused while the profile is in force: rule change",
                                     std::nullopt, true),
                          AuditEvent(AuditEvent::Level::notice, "capture of /tmp/x\\ny", "a\\\\b", true),
                      }));
}

} // namespace
} // namespace tervanquil
