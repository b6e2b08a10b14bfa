/*
 * Tests how the filter coordinator keeps the filter runtime, the rule and history stores and its
 * settings, counters and unlock files in step. Each test starts the coordinator through the shared
 * fixture. It drives the coordinator with coroutines that run to completion on the fixture's I/O
 * context, then checks both the runtime's live state and what was written to disk. The groups
 * cover settings persistence and recovery from broken files, rule edits including managed and
 * session rules, and the history buffer, its encoded text, retention and the status report.
 */
#include <fstream>

#include "CoordinatorFixture.hpp"

#include "TervanquilCore/Unlock/Unlock.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

using FilterCoordinatorFiles = CoordinatorTest;

// With no settings file the runtime stays in monitor-only mode with the default prompt policy, and
// the file appears only once setMode succeeds. Each later change rewrites the whole Settings
// record, so the policy saved after setPolicy is read back from the same file.
TEST_F(FilterCoordinatorFiles, WithoutSettingsTheRuntimeKeepsItsDefaultsUntilAChangeWritesTheFile) {
    start();
    EXPECT_EQ(runtime->mode(), FilterMode::monitorOnly());
    EXPECT_EQ(runtime->policy(), PromptPolicy());
    EXPECT_FALSE(std::filesystem::exists(settingsURL));

    // setMode reports success as true; the decoded file then holds the new mode, the default
    // policy and an empty third field.
    EXPECT_TRUE(run(coordinator->setMode(FilterMode::ask())));
    EXPECT_EQ(runtime->mode(), FilterMode::ask());
    auto saved = TervanquilIPC::decode<FilterCoordinator::Settings>(readFile(settingsURL));
    EXPECT_EQ(saved, (FilterCoordinator::Settings{FilterMode::ask(), PromptPolicy(), std::nullopt}));

    // A policy with a timeout of 12 and an allow verdict must reach both the runtime and the saved
    // file.
    EXPECT_TRUE(run(coordinator->setPolicy(PromptPolicy(12, Verdict::allow))));
    EXPECT_EQ(runtime->policy(), PromptPolicy(12, Verdict::allow));
    saved = TervanquilIPC::decode<FilterCoordinator::Settings>(readFile(settingsURL));
    EXPECT_EQ(saved.policy, PromptPolicy(12, Verdict::allow));
}

// Each case writes a settings file and restarts the coordinator. An allow-everything mode whose
// end is at or before kNow comes back as ask, one with a later end or no end is kept, and other
// modes are restored unchanged.
TEST_F(FilterCoordinatorFiles, StoredSettingsComeBackAfterARestart) {
    struct Case {
        FilterMode stored;
        FilterMode expected;
    };
    // The second case shows that an end exactly at kNow already counts as passed.
    const Case cases[] = {
        {FilterMode::allowEverything(kNow - std::chrono::hours(1)), FilterMode::ask()},
        {FilterMode::allowEverything(kNow), FilterMode::ask()},
        {FilterMode::allowEverything(kNow + std::chrono::hours(1)), FilterMode::allowEverything(kNow + std::chrono::hours(1))},
        {FilterMode::allowEverything(), FilterMode::allowEverything()},
        {FilterMode::blockList(), FilterMode::blockList()},
    };
    for (const auto& c : cases) {
        PromptPolicy tiny;
        tiny.timeout = 0.05; // stored as is: the floor comes with the first policy
        orv::writeFileAtomically(settingsURL, TervanquilIPC::encode(FilterCoordinator::Settings{c.stored, tiny, std::nullopt}));
        start();
        // The file's text is streamed into the failure message so a mismatch shows what was on
        // disk.
        EXPECT_EQ(runtime->mode(), c.expected) << readFile(settingsURL);
        EXPECT_EQ(runtime->policy().timeout, 0.05);
    }
}

// Each of the three files is broken in its own way and the coordinator must still start, taking
// nothing from any of them. The runtime keeps the block-list mode it was given beforehand, the
// counts are empty and no unlock is restored.
TEST_F(FilterCoordinatorFiles, BrokenFilesStartFromTheInitialValues) {
    std::filesystem::create_directories(settingsURL.parent_path());
    AppCounters counters(kNow);
    counters.note(flowTo("a.example"), Verdict::allow);
    const std::string whole = TervanquilIPC::encode(counters);
    // A truncated encoding must fail to decode rather than yield partial counters.
    writeFile(countersURL, whole.substr(0, whole.size() / 2));
    writeFile(settingsURL, R"({"mode":{"ask":{}}})"); // the policy is required
    writeFile(unlockURL, R"({"bootID":"boot-1","untilUptime":9000})"); // showUI is required
    // Set before start, so the test can see that the broken settings file leaves the runtime's
    // mode alone.
    runtime->update(FilterMode::blockList());

    start();
    EXPECT_TRUE(run(coordinator->appCounts()).empty());
    EXPECT_EQ(runtime->mode(), FilterMode::blockList());
    EXPECT_FALSE(runtime->unlockedUntil());

    // A whole counters file is read back.
    writeFile(countersURL, whole);
    start();
    // The whole file must yield exactly the counts that were noted, which proves the failure above
    // came only from the truncation.
    EXPECT_EQ(run(coordinator->appCounts()), counters.all());

    // One far larger than the counters ever write is not read at all.
    writeFile(countersURL, whole + std::string(4 * AppCounters::maxBytes, ' '));
    start();
    EXPECT_TRUE(run(coordinator->appCounts()).empty());
}

// A coordinator built with an empty Files value has no settings, counters or unlock paths. The
// rules and history stores are placed directly under the test folder, so their own files never
// create the data folder. Every other operation here must leave that folder absent.
TEST_F(FilterCoordinatorFiles, WithoutLocationsNothingIsReadOrWritten) {
    rules = std::make_shared<RuleStore>(io.get_executor(), dir.path / "rules.json");
    history = std::make_shared<HistoryStore>(io.get_executor(), dir.path / "history.jsonl",
                                             HistoryStore::Limits::withRetentionDays(1, 10, 10000));
    coordinator = std::make_unique<FilterCoordinator>(io.get_executor(), runtime, rules, history, prompter,
                                                      FilterCoordinator::Files{}, "DEV1", time, "boot-1");
    EXPECT_TRUE(run(coordinator->setMode(FilterMode::ask())));
    run(coordinator->record(flowTo("a.example"), Verdict::allow, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    run(coordinator->flush());
    ManagedPolicy policy = profile();
    // With a key configured, unlockChallenge gets as far as issuing a request code, which is the
    // step that would otherwise save unlock state.
    policy.unlockKeys = {UnlockKey{"helpdesk", Unlock::PrivateKey(Bytes(32, 3)).publicKey(), std::nullopt}};
    run(coordinator->applyManagedPolicy(policy));
    run(coordinator->unlockChallenge());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "data"));
}

using FilterCoordinatorRules = CoordinatorTest;

// Each rule change goes to the store and is pushed to the runtime. The store starts with three
// baseline rules, so a new user rule lands fourth, at the end of the runtime's list.
TEST_F(FilterCoordinatorRules, ChangesReachTheRuntime) {
    start();
    Rule allow = userRule(Verdict::allow, DestinationMatch::host("a.example"));
    run(coordinator->add(allow));
    auto inRuntime = runtime->rules();
    ASSERT_EQ(inRuntime.size(), 4u); // the three baseline rules and this one
    EXPECT_EQ(inRuntime.back(), allow);

    Rule changed = allow;
    changed.verdict = Verdict::deny;
    // update finds the rule by its id and reports true when it replaced one.
    EXPECT_TRUE(run(coordinator->update(changed)));
    EXPECT_EQ(runtime->rules().back(), changed);

    EXPECT_TRUE(run(coordinator->removeRule(allow.id)));
    // Removing an id that is already gone reports false and changes nothing.
    EXPECT_FALSE(run(coordinator->removeRule(allow.id)));
    EXPECT_EQ(runtime->rules().size(), 3u);
}

// When a save fails, the error is thrown to the caller. The runtime has already received the
// changed list by then, so the filter enforces what was asked even though the change never reached
// disk.
TEST_F(FilterCoordinatorRules, AFailedSaveStillReachesTheRuntimeAndTheCaller) {
    start();
    // A file where the data folder should be makes every save fail, for root too.
    std::filesystem::remove_all(dir.path / "data");
    { std::ofstream(dir.path / "data") << "in the way"; }

    Rule allow = userRule(Verdict::allow, DestinationMatch::host("a.example"));
    EXPECT_ANY_THROW(run(coordinator->add(allow)));
    EXPECT_EQ(runtime->rules().back(), allow);

    Rule changed = allow;
    changed.verdict = Verdict::deny;
    EXPECT_ANY_THROW(run(coordinator->update(changed)));
    EXPECT_EQ(runtime->rules().back(), changed);

    EXPECT_ANY_THROW(run(coordinator->removeRule(allow.id)));
    // After the failed removal the runtime and the store's own list agree, and both are back to
    // the three baseline rules.
    EXPECT_EQ(runtime->rules(), run(coordinator->allRules()));
    EXPECT_EQ(runtime->rules().size(), 3u);
}

// add rewrites a client's managed origin to user but keeps the rule's id. update refuses to make a
// user rule managed, to overwrite a managed rule with a user one, or to touch an id the store does
// not hold.
TEST_F(FilterCoordinatorRules, ClientsCannotMakeOrTouchManagedRules) {
    start();
    Rule sent = userRule(Verdict::allow, DestinationMatch::host("a.example"), AppMatch::any(), RuleOrigin::managed);
    run(coordinator->add(sent));
    auto stored = run(coordinator->allRules());
    EXPECT_EQ(stored.back().id, sent.id);
    EXPECT_EQ(stored.back().origin, RuleOrigin::user);

    Rule managed = userRule(Verdict::deny, DestinationMatch::host("m.example"), AppMatch::any(), RuleOrigin::managed);
    // setManagedRules reports true when no profile is applied; the expected order below shows
    // managed rules placed ahead of the rest.
    EXPECT_TRUE(run(coordinator->setManagedRules({managed})));

    Rule intoManaged = stored.back();
    intoManaged.origin = RuleOrigin::managed;
    Rule overManaged = managed;
    overManaged.origin = RuleOrigin::user;
    overManaged.verdict = Verdict::allow;
    Rule unknown = userRule(Verdict::deny);
    for (const Rule& attempt : {intoManaged, overManaged, unknown}) {
        EXPECT_FALSE(run(coordinator->update(attempt)));
    }
    // Managed rules come first, then the baseline and user rules in their stored order, none of
    // them changed by the refused updates.
    EXPECT_EQ(run(coordinator->allRules()), (std::vector<Rule>{managed, stored[0], stored[1], stored[2], stored[3]}));

    // Baseline rules keep their origin when edited.
    Rule baseline = stored[0];
    baseline.note = "edited";
    EXPECT_TRUE(run(coordinator->update(baseline)));
    // Index 1, because the managed rule now comes first.
    EXPECT_EQ(run(coordinator->allRules())[1], baseline);
}

// A rule lasting until its app quits reaches the runtime, and its pid shows up in sessionPids.
// appDidExit for that pid removes it again.
TEST_F(FilterCoordinatorRules, SessionRulesAreWatchedAndGoWithTheirProcess) {
    start();
    Rule session = userRule(Verdict::allow, DestinationMatch::host("a.example"));
    session.duration = RuleDuration::untilAppQuits(4242);
    run(coordinator->add(session));
    EXPECT_EQ(sessionPids, std::vector<std::int32_t>{4242});
    EXPECT_EQ(runtime->rules().back(), session);
    // A session rule is not a lasting one: updating it replaces nothing.
    EXPECT_FALSE(run(coordinator->update(session)));

    run(coordinator->appDidExit(4242));
    // After the exit only the three baseline rules remain in the runtime.
    EXPECT_EQ(runtime->rules().size(), 3u);
}

// Once a managed policy is applied, client-set managed rules are refused, and the runtime's list
// stays at the three baseline rules.
TEST_F(FilterCoordinatorRules, ManagedRulesCannotBeSetUnderAProfile) {
    start();
    run(coordinator->applyManagedPolicy(profile()));
    Rule managed = userRule(Verdict::deny, DestinationMatch::host("m.example"), AppMatch::any(), RuleOrigin::managed);
    EXPECT_FALSE(run(coordinator->setManagedRules({managed})));
    EXPECT_EQ(runtime->rules().size(), 3u);
}

using FilterCoordinatorHistory = CoordinatorTest;

// Ten flows recorded in order come back newest first. A limit of zero gives an empty list rather
// than everything.
TEST_F(FilterCoordinatorHistory, RecentHistoryWritesTheBufferAndGivesTheNewestFirst) {
    start();
    std::vector<Flow> flows;
    for (int i = 0; i < 10; ++i) {
        flows.push_back(flowTo("h" + std::to_string(i) + ".example"));
        run(coordinator->record(flows.back(), Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly), std::nullopt));
    }
    auto newest = run(coordinator->recentHistory(3));
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].flow, flows[9]);
    EXPECT_EQ(newest[1].flow, flows[8]);
    EXPECT_EQ(newest[2].flow, flows[7]);
    EXPECT_TRUE(run(coordinator->recentHistory(0)).empty());
}

// The service sends the history as text built a record at a time: it must
// be the very text of the list, whatever the limit cuts, with a line the
// file cannot decode left out, and with the records a failed flush kept
// when the file cannot be read.
TEST_F(FilterCoordinatorHistory, TheEncodedHistoryIsTheTextOfTheListItGives) {
    start();
    // An absent result is turned into a marker string, so a missing answer shows up as a mismatch
    // against the encoded list.
    const auto encoded = [&](std::int64_t limit) {
        const auto bytes = run(coordinator->encodedHistory(limit));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
    };
    // Limits 0 to 4 cut the at most three records at every boundary, and 100 lies above any count
    // used here, so the uncut list is checked too.
    const auto sameAsTheList = [&](const std::string& where) {
        for (const std::int64_t limit : {0, 1, 2, 3, 4, 100}) {
            EXPECT_EQ(encoded(limit), TervanquilIPC::encode(run(coordinator->recentHistory(limit))))
                << where << ", limit " << limit;
        }
    };
    sameAsTheList("no history");
    for (int i = 0; i < 2; ++i)
        run(coordinator->record(flowTo("h" + std::to_string(i) + ".example"), Verdict::allow,
                                Reason::mode(FilterMode::Kind::monitorOnly), std::nullopt));
    run(coordinator->flush());
    // The appended line decodes as JSON but not as a record, so both the list and the text must
    // skip it.
    std::ofstream(history->url(), std::ios::app) << "{\"not\":\"a record\"}\n";
    // Recorded after the flush, so the list has to join the file's records with this one.
    run(coordinator->record(flowTo("h2.example"), Verdict::deny, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    sameAsTheList("in the file");
    // The two flushed records and the new one; the foreign line adds nothing.
    EXPECT_EQ(run(coordinator->recentHistory(100)).size(), 3u);

    // A folder where the file was: nothing is read or written.
    std::filesystem::remove(history->url());
    // A directory at the history path can be neither read nor appended to, so only records still
    // held in memory can be returned.
    std::filesystem::create_directories(history->url());
    run(coordinator->record(flowTo("h3.example"), Verdict::allow, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    run(coordinator->record(flowTo("h4.example"), Verdict::allow, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    sameAsTheList("kept by a failed flush");
    // Only the two records made after the file was replaced are returned.
    EXPECT_EQ(run(coordinator->recentHistory(100)).size(), 2u);
}

// A retention of zero days is raised to one; the other two limits must equal the values given in
// the expectation.
TEST_F(FilterCoordinatorHistory, RetentionOfNoDaysKeepsOneDay) {
    start();
    run(coordinator->setHistoryRetention(0));
    EXPECT_EQ(run(history->limits()), HistoryStore::Limits::withRetentionDays(1, 200000, 100000000));
}

// The flush is spawned first and the clear second on the same context, and settle lets both run.
// Afterwards neither the history nor the app counts may show any of the five records.
TEST_F(FilterCoordinatorHistory, ClearedRecordsNeverComeBackFromAFlushUnderWay) {
    start();
    for (int i = 0; i < 5; ++i) {
        run(coordinator->record(flowTo("a.example"), Verdict::allow, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    }
    // The flush takes its batch and waits for its first append; the clear
    // runs while it waits.
    auto flushed = asio::co_spawn(io, coordinator->flush(), asio::use_future);
    auto cleared = asio::co_spawn(io, coordinator->clearHistory(), asio::use_future);
    settle();
    // Both futures must be done after settling, so neither coroutine is left waiting on the other.
    ASSERT_TRUE(ready(flushed) && ready(cleared));
    EXPECT_TRUE(run(coordinator->recentHistory(100)).empty());
    // Clearing the history also empties the per-app counts built from those records.
    EXPECT_TRUE(run(coordinator->appCounts()).empty());
}

// Status is checked once with the defaults and once under a managed policy. The profile's start
// mode replaces ask and its one managed rule adds to the three baseline rules. The mode becomes
// locked, and the block message turns on block notices.
TEST_F(FilterCoordinatorHistory, StatusReportsTheStateOfTheFilter) {
    start();
    run(coordinator->refreshRules());
    run(coordinator->setMode(FilterMode::ask()));
    run(coordinator->record(flowTo("a.example"), Verdict::allow, Reason::mode(FilterMode::Kind::ask), std::nullopt));
    // The first argument is reported back as appConnected and the second as the extension version.
    auto status = run(coordinator->status(true, "1.2"));
    EXPECT_EQ(status.mode, FilterMode::ask());
    EXPECT_EQ(status.policy, PromptPolicy());
    EXPECT_EQ(status.ruleCount, 3);
    EXPECT_EQ(status.managedRuleCount, 0);
    // Only the one recorded flow counts as decided, and none is waiting for a prompt.
    EXPECT_EQ(status.flowsDecided, 1);
    EXPECT_EQ(status.flowsPending, 0);
    EXPECT_EQ(status.extensionVersion, "1.2");
    EXPECT_TRUE(status.appConnected);
    EXPECT_FALSE(status.managedPolicy);
    EXPECT_TRUE(status.endUserVisible);
    EXPECT_FALSE(status.modeLocked);
    EXPECT_FALSE(status.unlockedUntil);
    EXPECT_FALSE(status.unlockAvailable);
    EXPECT_FALSE(status.blockNotices);
    EXPECT_TRUE(status.startedAfterBoot.has_value());
    EXPECT_TRUE(status.historyAllowed);

    ManagedPolicy policy = profile();
    policy.startMode = FilterMode::blockList();
    policy.rules = {userRule(Verdict::deny, DestinationMatch::host("m.example"), AppMatch::any(), RuleOrigin::managed)};
    policy.blockMessage = "Blocked by IT";
    policy.endUserVisibility = false;
    run(coordinator->applyManagedPolicy(policy));
    status = run(coordinator->status(false, "1.2"));
    EXPECT_EQ(status.mode, FilterMode::blockList());
    EXPECT_EQ(status.ruleCount, 4);
    EXPECT_EQ(status.managedRuleCount, 1);
    EXPECT_TRUE(status.managedPolicy);
    EXPECT_FALSE(status.endUserVisible);
    EXPECT_TRUE(status.modeLocked);
    EXPECT_TRUE(status.blockNotices);
}

} // namespace
} // namespace tervanquil
