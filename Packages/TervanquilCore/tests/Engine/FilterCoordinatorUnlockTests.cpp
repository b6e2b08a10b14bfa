/*
 * Tests the offline unlock flow. SetUp applies a profile hidden from the user with one signing
 * key, and the coordinator hands out a request code. A code signed for that request is then
 * redeemed, and the runtime allows everything for a time capped by the profile. The fixture signs
 * codes with the matching private key and reads back the saved unlock state to check what survives
 * restarts. Other tests cover request expiry, refused codes and their audit lines, expiry on tick,
 * ending by the user, and restarts within one boot and across boots.
 */
#include "CoordinatorFixture.hpp"

#include "TervanquilCore/Unlock/Unlock.hpp"

#include <limits>
#include <set>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using Result = FilterCoordinator::UnlockResult;

// The refusal sentence for a code whose request was used up, has expired or belongs to another
// boot. The five minutes it names match the lifetime the expiry tests show: still the same code
// after 100 seconds, a new one after 300.
const char* const kNoOpenRequest =
    "There is no open request. Ask for a new request code first (it is valid for 5 minutes).";

// The profile holds signer's public key and never stranger's, so codes signed by stranger fail the
// signature check.
struct FilterCoordinatorUnlock : CoordinatorTest {
    Unlock::PrivateKey signer = Unlock::PrivateKey(Bytes(32, 3));
    Unlock::PrivateKey stranger = Unlock::PrivateKey(Bytes(32, 4));

    // The profile is hidden from the end user and starts in block-everything mode. It holds one
    // unlock key with no expiry, and the key's name and the minute cap can be varied.
    ManagedPolicy hiddenProfile(std::optional<std::string> keyName = "helpdesk", std::int64_t maxMinutes = 480) {
        ManagedPolicy policy = profile();
        policy.endUserVisibility = false;
        policy.startMode = FilterMode::blockEverything();
        policy.unlockMaxMinutes = maxMinutes;
        policy.unlockKeys = {UnlockKey{keyName, signer.publicKey(), std::nullopt}};
        return policy;
    }

    // The profile is applied before each test and the audits it causes are cleared, so each test
    // sees only its own events.
    void SetUp() override {
        start();
        run(coordinator->applyManagedPolicy(hiddenProfile()));
        audits.clear();
    }

    // Takes the open request code, or a fresh one, and signs a response for it; showUI decides
    // whether the unlock also shows the app.
    std::string code(std::int64_t minutes, bool showUI = false) {
        return Unlock::issue(run(coordinator->unlockChallenge()), minutes, showUI, signer);
    }

    // Decodes the unlock file, whose fields are the boot id, the open request code, the uptime it
    // was issued at, the unlock's end uptime and showUI.
    FilterCoordinator::UnlockState saved() {
        return TervanquilIPC::decode<FilterCoordinator::UnlockState>(readFile(unlockURL));
    }

    // Unlocked only when a plain flow is allowed with the unlocked reason, which no rule or mode
    // gives.
    bool unlocked() { return runtime->decide(flowTo("a.example"), time->now()).reason == Reason::unlocked(); }
};

// A request code is the device name, a dash and eight characters from requestAlphabet. It is saved
// with the boot id and the uptime it was issued at.
TEST_F(FilterCoordinatorUnlock, RequestCodesComeFromTheAlphabetAndLastFiveMinutes) {
    const std::string first = run(coordinator->unlockChallenge());
    ASSERT_EQ(first.size(), std::string("DEV1-").size() + 8);
    EXPECT_EQ(first.substr(0, 5), "DEV1-");
    for (char c : first.substr(5)) EXPECT_NE(FilterCoordinator::requestAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(saved(), (FilterCoordinator::UnlockState{"boot-1", first, time->uptime(), std::nullopt, false}));

    time->advance(100);
    // Asking again within the lifetime returns the same code and adds no audit.
    EXPECT_EQ(run(coordinator->unlockChallenge()), first);
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"unlock request code issued"});

    time->advance(200);
    // After 300 seconds in total the request has lapsed, so a new code is drawn and audited a
    // second time.
    EXPECT_NE(run(coordinator->unlockChallenge()), first);
    EXPECT_EQ(audits.size(), 2u);
}

// Advancing a whole requestLifetime each round forces a fresh code. The 800 characters drawn over
// all rounds should cover every letter of the alphabet if the draws are uniform.
TEST_F(FilterCoordinatorUnlock, RequestCodesAreDrawnUniformly) {
    std::set<char> seen;
    for (int i = 0; i < 100; ++i) {
        time->advance(FilterCoordinator::requestLifetime);
        for (char c : run(coordinator->unlockChallenge()).substr(5)) seen.insert(c);
    }
    EXPECT_EQ(seen.size(), FilterCoordinator::requestAlphabet.size());
}

// A code asking for 600 minutes is cut to the profile's 480-minute cap. The runtime's end is the
// uptime at redemption plus 480 × 60 seconds. The saved state drops the request and keeps that end
// with showUI true. With the app shown, prompts come back, user rules are unlocked and the app is
// visible.
TEST_F(FilterCoordinatorUnlock, ARealCodeUnlocksCappedByTheProfile) {
    const std::string response = code(600, true);
    const double start = time->uptime();
    const Result result = run(coordinator->redeemUnlock(response));
    EXPECT_EQ(result, Result::granted(kNow + std::chrono::minutes(480), true, "helpdesk"));
    EXPECT_EQ(audits.back(), AuditEvent(AuditEvent::Level::notice,
                                        "unlock granted for 480 minutes by key \"helpdesk\", app shown"));
    EXPECT_EQ(runtime->unlockedUntil(), start + 480 * 60);
    EXPECT_EQ(saved(), (FilterCoordinator::UnlockState{"boot-1", std::nullopt, std::nullopt, start + 480 * 60, true}));
    EXPECT_TRUE(unlocked());
    EXPECT_TRUE(runtime->promptsEnabled());
    EXPECT_FALSE(run(coordinator->userRulesLocked()));
    EXPECT_TRUE(run(coordinator->endUserVisible()));

    // The same code again: its request is used up.
    EXPECT_EQ(run(coordinator->redeemUnlock(response)), Result::refused(kNoOpenRequest));

    // At 90 seconds before the end, status reports the end as a wall-clock time 90 seconds ahead
    // and keeps unlock available.
    time->advance(480 * 60 - 90);
    auto status = run(coordinator->status(true, "1"));
    ASSERT_TRUE(status.unlockedUntil);
    EXPECT_EQ(*status.unlockedUntil, time->now() + std::chrono::seconds(90));
    EXPECT_TRUE(status.unlockAvailable);
}

// Under a visible ask profile a prompt is open for a flow. Redeeming a code resolves that waiting
// flow as allowed with the unlocked reason and withdraws the question from the prompter.
TEST_F(FilterCoordinatorUnlock, AnUnlockDecidesTheQuestionsOpenAtThatMoment) {
    ManagedPolicy policy = hiddenProfile();
    policy.endUserVisibility = true;
    policy.startMode = FilterMode::ask();
    run(coordinator->applyManagedPolicy(policy));
    // begin starts resolve without waiting for it, so the test can see it block on the prompt.
    auto waiting = begin(coordinator->resolve(flowTo("a.example"), std::nullopt));
    settle();
    ASSERT_EQ(prompter->requests.size(), 1u);
    EXPECT_FALSE(ready(waiting));

    EXPECT_EQ(run(coordinator->redeemUnlock(code(30))).kind, Result::Kind::granted);
    settle();
    ASSERT_TRUE(ready(waiting));
    const auto decided = waiting.get();
    EXPECT_EQ(decided.verdict, Verdict::allow);
    EXPECT_EQ(decided.reason, Reason::unlocked());
    EXPECT_FALSE(prompter->questions[0]->open) << "the question was withdrawn";
}

// Without showUI the unlock still allows flows, but prompts stay off and user rules stay locked,
// as the hidden profile has them.
TEST_F(FilterCoordinatorUnlock, AnUnlockWithoutTheApplicationKeepsTheLocks) {
    run(coordinator->redeemUnlock(code(30)));
    EXPECT_TRUE(unlocked());
    EXPECT_FALSE(runtime->promptsEnabled());
    EXPECT_TRUE(run(coordinator->userRulesLocked()));
    EXPECT_EQ(audits.back().message, "unlock granted for 30 minutes by key \"helpdesk\", app not shown");
}

// Each bad code is refused with its own sentence and exactly one warning audit. The cases are text
// that is not a code, the wrong signer, and the right signer for another request code. None
// unlocks, and none closes the open request.
TEST_F(FilterCoordinatorUnlock, RefusedCodes) {
    // The challenge is taken first so that the audit of its issue can be cleared before the cases
    // run.
    const std::string challenge = run(coordinator->unlockChallenge());
    audits.clear();
    struct Case {
        std::string code;
        std::string sentence;
        std::string audit;
    };
    const Case cases[] = {
        {"nonsense", "The code is not valid.", "unlock refused: The code is not valid."},
        {Unlock::issue(challenge, 30, false, stranger), "The code was not issued by your organisation.",
         "unlock refused: The code was not issued by your organisation."},
        {Unlock::issue("DEV1-AAAAAAAA", 30, false, signer),
         "The code belongs to a different request. Ask for a new challenge and a new code.",
         "unlock refused: The code belongs to a different request. Ask for a new challenge and a new code."},
    };
    for (const Case& c : cases) {
        audits.clear();
        EXPECT_EQ(run(coordinator->redeemUnlock(c.code)), Result::refused(c.sentence));
        EXPECT_EQ(audits, (std::vector<AuditEvent>{AuditEvent(AuditEvent::Level::warning, c.audit)}));
    }
    EXPECT_FALSE(unlocked());

    // The request stays open for a correct code.
    EXPECT_EQ(run(coordinator->redeemUnlock(Unlock::issue(challenge, 30, false, signer))).kind,
              Result::Kind::granted);
}

TEST_F(FilterCoordinatorUnlock, ACodeAfterTheRequestExpiredIsRefused) {
    const std::string response = code(30);
    // 301 seconds is just past the request's five minutes. Unlike the bad codes above, an expired
    // request is refused without any audit.
    time->advance(301);
    audits.clear();
    EXPECT_EQ(run(coordinator->redeemUnlock(response)), Result::refused(kNoOpenRequest));
    EXPECT_TRUE(audits.empty());
}

// The reason an unlock is refused for, and that no request code is handed
// out meanwhile (with that same reason), nor issued in the audit.
void expectNoRequestCode(FilterCoordinatorUnlock& test, const std::string& reason) {
    // Audits are cleared first, so the check at the end sees only what unlockChallenge did.
    test.audits.clear();
    try {
        test.run(test.coordinator->unlockChallenge());
        ADD_FAILURE() << "a request code was handed out";
    } catch (const UnlockUnavailable& unavailable) {
        EXPECT_EQ(unavailable.what(), reason);
    }
    EXPECT_TRUE(test.audits.empty());
}

// Expiring the only key leaves none valid, so the code issued earlier is refused and no new
// request code is handed out.
TEST_F(FilterCoordinatorUnlock, WithoutAValidKeyNothingUnlocks) {
    const std::string response = code(30);
    ManagedPolicy policy = hiddenProfile();
    // A notAfter of exactly kNow already counts as expired.
    policy.unlockKeys[0].notAfter = kNow;
    run(coordinator->applyManagedPolicy(policy));
    audits.clear();
    EXPECT_EQ(run(coordinator->redeemUnlock(response)),
              Result::refused("No valid unlock key is configured on this computer."));
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"unlock refused: No unlock key is configured on this computer."});
    expectNoRequestCode(*this, "No valid unlock key is configured on this computer.");
}

// A cap of zero minutes refuses even a correctly signed code and blocks new request codes. After
// the cap is restored, a code for zero minutes is still refused and leaves no unlock end behind.
TEST_F(FilterCoordinatorUnlock, NeverGrantedForNoTime) {
    const std::string response = code(30);
    run(coordinator->applyManagedPolicy(hiddenProfile("helpdesk", 0)));
    EXPECT_EQ(run(coordinator->redeemUnlock(response)),
              Result::refused("The profile allows no unlock time on this computer."));
    expectNoRequestCode(*this, "The profile allows no unlock time on this computer.");
    run(coordinator->applyManagedPolicy(hiddenProfile()));
    // A code for no minutes never verifies in the first place.
    EXPECT_EQ(run(coordinator->redeemUnlock(code(0))).kind, Result::Kind::refused);
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(runtime->unlockedUntil());
}

// Maximum cap and maximum request must not overflow: the wall-clock end stays after kNow, and the
// uptime end is held at TimeSource::longest past the current uptime.
TEST_F(FilterCoordinatorUnlock, AHugeCapStaysWithinWhatTheClocksHold) {
    run(coordinator->applyManagedPolicy(hiddenProfile("helpdesk", std::numeric_limits<std::int64_t>::max())));
    const Result result = run(coordinator->redeemUnlock(code(std::numeric_limits<std::int64_t>::max())));
    ASSERT_EQ(result.kind, Result::Kind::granted);
    EXPECT_GT(result.until, kNow);
    EXPECT_EQ(*runtime->unlockedUntil(), time->uptime() + orv::TimeSource::longest);
}

// A nameless key is reported as "unnamed key" in the result and as "unnamed" inside the audit's
// quotes.
TEST_F(FilterCoordinatorUnlock, AKeyWithoutANameIsCalledUnnamed) {
    run(coordinator->applyManagedPolicy(hiddenProfile(std::nullopt)));
    EXPECT_EQ(run(coordinator->redeemUnlock(code(10))).key, "unnamed key");
    EXPECT_EQ(audits.back().message, "unlock granted for 10 minutes by key \"unnamed\", app not shown");
}

// A one-minute unlock holds through 59 seconds and expires at 60 on the next tick. Its expiry is
// audited once even though tick runs twice. Expiry also turns prompts back off and clears the
// saved end.
TEST_F(FilterCoordinatorUnlock, TheUnlockEndsOnceAtItsEndOrAtTheUsersWish) {
    run(coordinator->redeemUnlock(code(1, true)));
    audits.clear();
    time->advance(59);
    run(coordinator->tick());
    EXPECT_TRUE(audits.empty());
    EXPECT_TRUE(unlocked());
    time->advance(1);
    run(coordinator->tick());
    run(coordinator->tick());
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"unlock expired"});
    EXPECT_FALSE(runtime->unlockedUntil());
    EXPECT_FALSE(runtime->promptsEnabled());
    EXPECT_FALSE(saved().untilUptime);

    // Ending with no unlock audits nothing but still writes the file.
    audits.clear();
    std::filesystem::remove(unlockURL);
    run(coordinator->endUnlock());
    EXPECT_TRUE(audits.empty());
    EXPECT_TRUE(std::filesystem::exists(unlockURL));

    // A second unlock, followed by a request code taken while it runs, shows that ending the
    // unlock by hand keeps the open request saved.
    run(coordinator->redeemUnlock(code(30, true)));
    // Taken after redeeming, because redeeming uses up the request it answers.
    const std::string open = run(coordinator->unlockChallenge());
    audits.clear();
    run(coordinator->endUnlock());
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"unlock ended by the user"});
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(runtime->promptsEnabled());
    EXPECT_EQ(saved().challenge, open) << "an open request stays open";
}

// The saved unlock is restored at start only when the boot id matches the one it was saved under.
TEST_F(FilterCoordinatorUnlock, SurvivesARestartOfTheFilterWithinOneBoot) {
    run(coordinator->redeemUnlock(code(30)));
    const auto until = runtime->unlockedUntil();

    runtime->updateUnlockedUntil(std::nullopt); // a new process starts with a fresh runtime
    start("boot-1");
    EXPECT_EQ(runtime->unlockedUntil(), until);

    runtime->updateUnlockedUntil(std::nullopt);
    start("boot-2");
    EXPECT_FALSE(runtime->unlockedUntil());
}

// Restored after its end has passed, the unlock is not dropped at start but at the first tick,
// which audits its expiry.
TEST_F(FilterCoordinatorUnlock, AnEndedUnlockRestoredAfterARestartExpiresAtTheFirstTick) {
    run(coordinator->redeemUnlock(code(30)));
    time->advance(31 * 60);
    start("boot-1");
    run(coordinator->applyManagedPolicy(hiddenProfile()));
    audits.clear();
    run(coordinator->tick());
    EXPECT_EQ(auditMessages(), std::vector<std::string>{"unlock expired"});
}

// A request saved under boot-1 is not open after starting as boot-2, so its code is refused like a
// used one.
TEST_F(FilterCoordinatorUnlock, ARequestCodeFromAnotherBootIsNotOpen) {
    const std::string response = code(30);
    start("boot-2");
    run(coordinator->applyManagedPolicy(hiddenProfile()));
    EXPECT_EQ(run(coordinator->redeemUnlock(response)), Result::refused(kNoOpenRequest));
}

} // namespace
} // namespace tervanquil
