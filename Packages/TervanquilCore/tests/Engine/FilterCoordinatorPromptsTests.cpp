/*
 * Covers how FilterCoordinator turns a flow no rule decides into a question for the prompter, and
 * what becomes of the answer. SetUp starts the coordinator, loads rules and switches to ask mode,
 * so undecided flows reach the FakePrompter; begin() hands back a future for a resolve still in
 * progress, settle() lets queued work run, and answer(i, ...) replies to the i-th question. Flows
 * with the same key join one open question and share its verdict, yet each is booked in history on
 * its own, newest first. The tests also cover questions that end without a usable answer:
 * time-out, withdrawal, endQuestions, an absent prompt app and a failing session-rule handler.
 */
#include "CoordinatorFixture.hpp"

#include <functional>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// Every test here starts in ask mode with the rules already loaded.
struct FilterCoordinatorPrompts : CoordinatorTest {
    void SetUp() override {
        start();
        run(coordinator->refreshRules());
        run(coordinator->setMode(FilterMode::ask()));
    }

    // Up to 100 records, newest first: records[0] is the flow booked last.
    std::vector<ConnectionRecord> booked() { return run(coordinator->recentHistory(100)); }
};

// A flow from pid 77 to a.example on port 443 under bundle com.x; 77 comes back as the pid a
// session rule watches.
const Flow kFlow = flow(Destination("a.example", "192.0.2.1", 443), process("/usr/bin/curl", "com.x", {}, {}, false, 77));

// Gives a copy with a new id and the next pid; such a flow still joins the original's question, so
// neither field is part of a question's key.
Flow sameKey(const Flow& original) {
    Flow other = original;
    other.id = UUID::random();
    other.process.pid += 1;
    return other;
}

TEST_F(FilterCoordinatorPrompts, FlowsOfOneQuestionShareItsAnswer) {
    auto first = begin(coordinator->resolve(kFlow, std::nullopt));
    const Flow second = sameKey(kFlow);
    auto joined = begin(coordinator->resolve(second, std::nullopt));
    ASSERT_EQ(prompter->requests.size(), 1u);
    // The request carries the first flow, no conflicting rules, and the 30 s timeout with deny
    // fallback of the policy in force here.
    EXPECT_EQ(prompter->requests[0], (PromptRequest{kFlow, std::nullopt, 30, Verdict::deny}));
    EXPECT_EQ(run(coordinator->pendingPrompts()), 1);
    EXPECT_EQ(run(coordinator->status(true, "1")).flowsPending, 1);

    // An always answer makes one user rule even though two flows share it: the rule is made once
    // per question, not once per flow.
    prompter->answer(0, answered(Verdict::allow, PromptAnswer::Lifetime::always));
    settle();
    ASSERT_TRUE(ready(first) && ready(joined));
    EXPECT_EQ(first.get().verdict, Verdict::allow);
    EXPECT_EQ(joined.get().verdict, Verdict::allow);
    EXPECT_EQ(run(coordinator->pendingPrompts()), 0);
    EXPECT_EQ(userRules().size(), 1u);

    // Both flows are booked with the prompt-answer reason; the joined flow was booked last, so it
    // comes first.
    auto records = booked();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.verdict, Verdict::allow);
        EXPECT_EQ(record.reason, Reason::promptAnswer());
        EXPECT_FALSE(record.wouldBe);
    }
    EXPECT_EQ(records[0].flow, second);
    EXPECT_EQ(records[1].flow, kFlow);
}

TEST_F(FilterCoordinatorPrompts, QuestionsDifferByApplicationDestinationPortAndTransport) {
    Flow otherPort = sameKey(kFlow);
    otherPort.destination.port = 80;
    Flow otherTransport = sameKey(kFlow);
    otherTransport.transport = Transport::udp();
    Flow otherApp = sameKey(kFlow);
    otherApp.process.bundleID = "com.y";
    Flow otherHost = sameKey(kFlow);
    otherHost.destination.host = "b.example";
    // Flows with no destination share a key of their own, so nowhere and alsoNowhere share one
    // question and seven flows make six questions.
    Flow nowhere = flow(Destination(), kFlow.process);
    Flow alsoNowhere = sameKey(nowhere);

    std::vector<std::future<FilterCoordinator::Resolution>> waiting;
    for (const Flow& f : {kFlow, otherPort, otherTransport, otherApp, otherHost, nowhere, alsoNowhere}) {
        waiting.push_back(begin(coordinator->resolve(f, std::nullopt)));
    }
    EXPECT_EQ(prompter->requests.size(), 6u);
    EXPECT_EQ(run(coordinator->pendingPrompts()), 6);
    // Questions are indexed like requests, so each of the six is answered deny.
    for (size_t i = 0; i < prompter->questions.size(); ++i) prompter->answer(i, answered(Verdict::deny));
    settle();
    for (auto& w : waiting) EXPECT_EQ(w.get().verdict, Verdict::deny);
}

TEST_F(FilterCoordinatorPrompts, AfterAnAnswerTheNextFlowIsAskedAgainAndCountedOnce) {
    auto first = begin(coordinator->resolve(kFlow, std::nullopt));
    auto joined = begin(coordinator->resolve(sameKey(kFlow), std::nullopt));
    prompter->answer(0, answered(Verdict::allow));
    settle();
    ASSERT_TRUE(ready(first) && ready(joined));
    EXPECT_EQ(run(coordinator->pendingPrompts()), 0);

    // The new question's entry is its own: the old question's waiters are
    // gone and must not have taken it with them.
    auto later = begin(coordinator->resolve(sameKey(kFlow), std::nullopt));
    auto last = begin(coordinator->resolve(sameKey(kFlow), std::nullopt));
    // The second question is request index 1, so answer(1, ...) below goes to it and not to the
    // finished first one.
    EXPECT_EQ(prompter->requests.size(), 2u);
    EXPECT_EQ(run(coordinator->pendingPrompts()), 1);
    prompter->answer(1, answered(Verdict::deny));
    settle();
    EXPECT_EQ(later.get().verdict, Verdict::deny);
    EXPECT_EQ(last.get().verdict, Verdict::deny);
    EXPECT_EQ(run(coordinator->pendingPrompts()), 0);
}

TEST_F(FilterCoordinatorPrompts, AFlowSettledWhileItWaitedIsNotAsked) {
    // The deny rule is in place before the flow arrives, so the rule decides and the booking names
    // the rule with its user origin.
    Rule rule = userRule(Verdict::deny, DestinationMatch::host("a.example"));
    run(coordinator->add(rule));
    EXPECT_EQ(run(coordinator->resolve(kFlow, std::nullopt)).verdict, Verdict::deny);
    EXPECT_TRUE(prompter->requests.empty());
    EXPECT_EQ(booked().at(0).reason, Reason::rule(rule.id, RuleOrigin::user));
}

TEST_F(FilterCoordinatorPrompts, AChangeThatDecidesAnOpenQuestionsFlowsEndsTheQuestionWithThatDecision) {
    struct Case {
        const char* change;
        std::function<void()> make;
        Verdict verdict;
    };
    // Each case starts from ask mode with no user rules, opens one question joined by two flows,
    // and then applies its change.
    const Case cases[] = {
        {"a deny rule for its destination",
         [&] { run(coordinator->add(userRule(Verdict::deny, DestinationMatch::host("a.example")))); }, Verdict::deny},
        {"Block Everything", [&] { ASSERT_TRUE(run(coordinator->setMode(FilterMode::blockEverything()))); },
         Verdict::deny},
        // Last: the profile's mode stays in force.
        {"a profile that forces Block Everything",
         [&] {
             ManagedPolicy policy = profile();
             policy.startMode = FilterMode::blockEverything();
             run(coordinator->applyManagedPolicy(policy));
         },
         Verdict::deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(run(coordinator->setMode(FilterMode::ask())));
        // Clears rules left by earlier cases, so a deny rule from the first case cannot decide the
        // flow before it is asked.
        for (const auto& rule : userRules()) run(coordinator->removeRule(rule.id));
        // Requests pile up across cases, so this index marks the current case's question.
        const std::size_t asked = prompter->requests.size();
        auto first = begin(coordinator->resolve(kFlow, std::nullopt));
        auto joined = begin(coordinator->resolve(sameKey(kFlow), std::nullopt));
        ASSERT_EQ(prompter->requests.size(), asked + 1);

        // A change that decides nothing of it leaves the question open.
        run(coordinator->add(userRule(Verdict::deny, DestinationMatch::host("b.example"))));
        settle();
        EXPECT_FALSE(ready(first));
        EXPECT_TRUE(prompter->questions[asked]->open);

        c.make();
        settle();
        ASSERT_TRUE(ready(first) && ready(joined));
        EXPECT_EQ(first.get().verdict, c.verdict);
        EXPECT_EQ(joined.get().verdict, c.verdict);
        EXPECT_FALSE(prompter->questions[asked]->open) << "the question was withdrawn";
        EXPECT_EQ(run(coordinator->pendingPrompts()), 0);

        // An answer that comes now makes no rule.
        const std::size_t rules = userRules().size();
        prompter->answer(asked, answered(Verdict::allow, PromptAnswer::Lifetime::always));
        settle();
        EXPECT_EQ(userRules().size(), rules);
    }
}

TEST_F(FilterCoordinatorPrompts, TheQuestionCarriesTheConflictOfTheFreshDecision) {
    Rule allow = userRule(Verdict::allow, DestinationMatch::host("a.example"));
    Rule deny = userRule(Verdict::deny, DestinationMatch::host("a.example"));
    run(coordinator->add(allow));
    run(coordinator->add(deny));
    auto verdict = begin(coordinator->resolve(kFlow, std::nullopt));
    ASSERT_EQ(prompter->requests.size(), 1u);
    // Two user rules for the same host with opposite verdicts still leave the flow to a question,
    // and both reach the prompter in the order they were added.
    EXPECT_EQ(prompter->requests[0].conflictingRules, (std::vector<Rule>{allow, deny}));
    prompter->answer(0, answered(Verdict::allow));
    settle();
    EXPECT_EQ(verdict.get().verdict, Verdict::allow);
}

TEST_F(FilterCoordinatorPrompts, NoAnswerInTimeAppliesTheFallbackAndALateAnswerMakesNoRule) {
    run(coordinator->setPolicy(PromptPolicy(0.1, Verdict::allow)));
    auto verdict = begin(coordinator->resolve(kFlow, std::nullopt));
    ASSERT_EQ(prompter->requests.size(), 1u);
    EXPECT_EQ(prompter->requests[0].timeout, 0.1);
    // 0.09 s is short of the 0.1 s timeout; the extra 0.01 reaches it exactly, so the deadline
    // fires at equality.
    time->advance(0.09);
    settle();
    EXPECT_FALSE(ready(verdict));
    time->advance(0.01);
    settle();
    ASSERT_TRUE(ready(verdict));
    EXPECT_EQ(verdict.get().verdict, Verdict::allow);
    // The flow is booked with the fallback's allow and the time-out reason.
    EXPECT_EQ(booked().at(0).reason, Reason::promptTimeout());

    EXPECT_FALSE(prompter->questions[0]->open) << "the question was abandoned";
    // An always answer to the abandoned question comes too late to make a rule.
    prompter->answer(0, answered(Verdict::deny, PromptAnswer::Lifetime::always));
    settle();
    EXPECT_TRUE(userRules().empty());
}

TEST_F(FilterCoordinatorPrompts, EndingTheQuestionsGivesEveryWaitingFlowTheFallbackBookedOnce) {
    run(coordinator->setPolicy(PromptPolicy(60, Verdict::allow)));
    auto first = begin(coordinator->resolve(kFlow, std::nullopt));
    const Flow second = sameKey(kFlow);
    auto joined = begin(coordinator->resolve(second, std::nullopt));
    ASSERT_EQ(prompter->requests.size(), 1u);

    // No time passes: the daemon that stops does not wait out the time-out.
    run(coordinator->endQuestions());
    settle();
    ASSERT_TRUE(ready(first) && ready(joined));
    // Every waiter gets the fallback allow with the time-out reason; ending the questions has no
    // reason of its own.
    const FilterCoordinator::Resolution fallback{Verdict::allow, Reason::promptTimeout()};
    EXPECT_EQ(first.get(), fallback);
    EXPECT_EQ(joined.get(), fallback);
    EXPECT_FALSE(prompter->questions[0]->open) << "the question was withdrawn";
    EXPECT_EQ(run(coordinator->pendingPrompts()), 0);

    // A flow paused later gets the fallback without a question.
    Flow later = sameKey(kFlow);
    later.destination.host = "b.example";
    EXPECT_EQ(run(coordinator->resolve(later, std::nullopt)), fallback);
    EXPECT_EQ(prompter->requests.size(), 1u);

    // An answer that comes now changes nothing.
    prompter->answer(0, answered(Verdict::deny, PromptAnswer::Lifetime::always));
    settle();
    EXPECT_TRUE(userRules().empty());
    const auto records = booked();
    // Three bookings, newest first: the later flow and each of the two joined flows once, all
    // allow; the late deny answer changes none of them.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].flow, later);
    EXPECT_EQ(records[1].flow, second);
    EXPECT_EQ(records[2].flow, kFlow);
    for (const auto& record : records) EXPECT_EQ(record.verdict, Verdict::allow);
}

TEST_F(FilterCoordinatorPrompts, RepliesWithoutAnAnswer) {
    struct Case {
        bool configured;
        PromptReply reply;
        Verdict verdict;
        Reason reason;
    };
    // Trace: when the reply's flag is true the reason is noPromptApp, giving allow with no profile
    // and deny with the profile; with the flag false and no answer the reply counts as a time-out
    // and gets deny.
    const Case cases[] = {
        {false, PromptReply{std::nullopt, true}, Verdict::allow, Reason::noPromptApp()},
        {true, PromptReply{std::nullopt, true}, Verdict::deny, Reason::noPromptApp()},
        // An absent application wins over an answer that came with it.
        {false, PromptReply{PromptAnswer{Verdict::deny, {}, {}}, true}, Verdict::allow, Reason::noPromptApp()},
        {false, PromptReply{std::nullopt, false}, Verdict::deny, Reason::promptTimeout()},
    };
    for (const Case& c : cases) {
        ManagedPolicy policy = profile();
        policy.blockMessage = "Blocked";
        // Each case applies either the profile or no profile, then resets ask mode and clears
        // history, so booked().at(0) is this case's own record.
        run(coordinator->applyManagedPolicy(c.configured ? policy : ManagedPolicy()));
        run(coordinator->setMode(FilterMode::ask()));
        run(coordinator->clearHistory());
        prompter->immediate = c.reply;
        EXPECT_EQ(run(coordinator->resolve(kFlow, std::nullopt)), (FilterCoordinator::Resolution{c.verdict, c.reason}));
        EXPECT_EQ(booked().at(0).reason, c.reason);
    }
    // No case sends a notice or makes a rule, even with a blockMessage set.
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(userRules().empty());
}

TEST_F(FilterCoordinatorPrompts, AQuestionThatFailsResolvesItsFlowsWithTheFallbackAndIsLogged) {
    run(coordinator->setPolicy(PromptPolicy(30, Verdict::deny)));
    // The user's answer makes a session rule, and watching its process fails.
    run(coordinator->setSessionRuleHandler([](std::int32_t) { throw std::runtime_error("no process watcher"); }));
    auto first = begin(coordinator->resolve(kFlow, std::nullopt));
    auto joined = begin(coordinator->resolve(sameKey(kFlow), std::nullopt));
    // An untilAppQuits answer with host scope makes a session rule, so the handler runs and
    // throws.
    prompter->answer(0, answered(Verdict::allow, PromptAnswer::Lifetime::untilAppQuits, PromptAnswer::Scope::host));
    settle();
    ASSERT_TRUE(ready(first) && ready(joined));
    // The fallback is the policy's deny with the time-out reason, not the allow the user gave.
    const FilterCoordinator::Resolution fallback{Verdict::deny, Reason::promptTimeout()};
    EXPECT_EQ(first.get(), fallback);
    EXPECT_EQ(joined.get(), fallback);
    for (const auto& record : booked()) EXPECT_EQ(record.reason, Reason::promptTimeout());
    EXPECT_EQ(run(coordinator->pendingPrompts()), 0);

    ASSERT_FALSE(audits.empty());
    EXPECT_EQ(audits.back().level, AuditEvent::Level::warning);
    // The exception's text ends up in the last audit line, at warning level.
    EXPECT_NE(audits.back().message.find("no process watcher"), std::string::npos) << audits.back().message;
}

TEST_F(FilterCoordinatorPrompts, AnswersBecomeRules) {
    // Once: no rule.
    prompter->immediate = answered(Verdict::allow);
    EXPECT_EQ(run(coordinator->resolve(kFlow, std::nullopt)).verdict, Verdict::allow);
    EXPECT_TRUE(userRules().empty());

    // Until the application quits: a session rule, watched for the process.
    prompter->immediate = answered(Verdict::deny, PromptAnswer::Lifetime::untilAppQuits, PromptAnswer::Scope::host);
    EXPECT_EQ(run(coordinator->resolve(kFlow, std::nullopt)).verdict, Verdict::deny);
    // The session-rule handler received pid 77 from kFlow's process.
    EXPECT_EQ(sessionPids, std::vector<std::int32_t>{77});
    auto made = userRules();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].duration, RuleDuration::untilAppQuits(77));
    EXPECT_EQ(made[0].verdict, Verdict::deny);
    EXPECT_EQ(booked().at(0).reason, Reason::promptAnswer());
    EXPECT_TRUE(notices.empty());

    // The rule now decides the next flow without a question.
    prompter->immediate.reset();
    EXPECT_EQ(run(coordinator->resolve(sameKey(kFlow), std::nullopt)).verdict, Verdict::deny);
    EXPECT_EQ(prompter->requests.size(), 2u);

    // Always: a lasting rule.
    Flow other = flow(Destination("b.example", {}, 443), kFlow.process);
    prompter->immediate = answered(Verdict::allow, PromptAnswer::Lifetime::always);
    EXPECT_EQ(run(coordinator->resolve(other, std::nullopt)).verdict, Verdict::allow);
    EXPECT_EQ(userRules().size(), 2u);
    EXPECT_EQ(sessionPids.size(), 1u);
}

TEST_F(FilterCoordinatorPrompts, WithPromptsSwitchedOffThePolicyDecides) {
    ManagedPolicy policy = profile();
    policy.endUserVisibility = false;
    policy.promptFallback = Verdict::deny;
    policy.blockMessage = "Blocked";
    run(coordinator->applyManagedPolicy(policy));
    // The hidden profile switches prompts off, so its deny fallback decides without any request.
    EXPECT_FALSE(runtime->promptsEnabled());
    EXPECT_EQ(run(coordinator->resolve(kFlow, std::nullopt)).verdict, Verdict::deny);
    EXPECT_TRUE(prompter->requests.empty());
    // The booking's reason is managedNoPrompt, and with a blockMessage set one notice naming
    // a.example is sent, unlike the absent-app cases.
    EXPECT_EQ(booked().at(0).reason, Reason::managedNoPrompt());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].destination, "a.example");
}

} // namespace
} // namespace tervanquil
