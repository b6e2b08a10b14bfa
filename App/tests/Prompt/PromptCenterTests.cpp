// The prompt centre and its responder: one reply for each question however
// it ends, settlement by an answer's rule, the selection, the panel's
// showing and hiding, the time-out's bound, the demo questions.

#include <atomic>
#include <limits>
#include <thread>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Prompt/PromptFixture.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptResponder.hpp"
#include "TervanquilCore/Model/RuleMatcher.hpp"

namespace tervanquil::prompttest {
namespace {

using Lifetime = PromptAnswer::Lifetime;
using Scope = PromptAnswer::Scope;

// Builds an answer meant to leave a lasting rule, so that queued questions the rule covers are
// settled with it.
PromptAnswer always(Verdict verdict, Scope scope) { return {verdict, Lifetime::always, scope}; }

class PromptCenterTest : public PromptFixture {};

// None of the four strings decodes to a full question. The reply, which reports only that the
// application is present, must come back synchronously, inside ask.
TEST_F(PromptCenterTest, AnUndecodableQuestionIsAnsweredAtOnceAndNeverShown) {
    PromptResponder responder(*center);
    std::vector<std::string> replies;
    // Each literal is copied into a std::string, which is the type ask takes.
    for (const std::string bad : {"", "{", R"({"flow":1})", R"({"timeout":30,"fallback":"deny"})"}) {
        responder.ask(bad, [&](std::string raw) { replies.push_back(raw); });
    }
    // Answered before anything reached the GUI thread.
    EXPECT_EQ(replies, std::vector<std::string>(4, R"({"appAbsent":false})"));
    // Even after pending events run, the rejected questions left no queue entry and caused no
    // panel to be created.
    settleEvents();
    EXPECT_TRUE(center->queue().empty());
    EXPECT_EQ(center->panel(), nullptr);
}

// Both calls run on a separate thread, as on a filter connection. Their results reach the centre
// only through queued events, which is why processUntil is needed below.
TEST_F(PromptCenterTest, TheResponderHandsQuestionsAndNoticesToTheGuiThread) {
    PromptResponder responder(*center);
    const PromptRequest request = makeRequest();
    std::vector<std::string> replies;
    std::thread connection([&] {
        responder.ask(TervanquilIPC::encode(request), [&](std::string raw) { replies.push_back(raw); });
        responder.blocked(TervanquilIPC::encode(BlockNotice{"Blocked by your organisation", "curl", "example.org", 2}));
        // An undecodable notice is dropped. The check after settleEvents shows that it never adds
        // a second entry to notices.
        responder.blocked("not a notice");
    });
    connection.join();
    ASSERT_TRUE(processUntil([&] { return center->queue().size() == 1 && notices.size() == 1; }));
    EXPECT_EQ(center->queue().front().request, request);
    EXPECT_EQ(notices.front().appName, "curl");
    ASSERT_NE(center->panel(), nullptr);
    EXPECT_TRUE(center->panel()->isVisible());

    // The reply is delivered inside answer, so replies can be checked without turning the event
    // loop. The answer is carried alongside appAbsent.
    center->answer(PromptAnswer{Verdict::allow, Lifetime::once, Scope::hostAndPort}, request.id());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front(), R"({"answer":{"verdict":"allow","lifetime":"once","scope":"hostAndPort"},"appAbsent":false})");
    settleEvents();
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(PromptCenterTest, EachQuestionGetsExactlyOneReplyWhicheverWayItEnds) {
    // Answered by the user, then its time-out passes.
    const UUID answered = ask(makeRequest({}, 30));
    // Left alone: its time-out answers, counted from queuing.
    const UUID ignored = ask(makeRequest({.host = "other.example"}, 30));
    // Settled by the first answer's rule, then answered and timed out too.
    const UUID settled = ask(makeRequest({.port = 8443}, 30));

    // At ten seconds, the first answer's host rule settles the port-8443 question. The second
    // answer then finds that question already replied to, and adds no reply of its own.
    advance(10);
    center->answer(always(Verdict::allow, Scope::host), answered);
    center->answer(always(Verdict::deny, Scope::host), settled);
    EXPECT_TRUE(sentFor(ignored).empty());

    // Ten plus 19.5 is 29.5 seconds, still short of the 30-second time-out, which is counted from
    // queuing.
    advance(19.5);
    EXPECT_TRUE(sentFor(ignored).empty()) << "not before its time";
    // At exactly 30 seconds the time-out fires. It replies with a default PromptReply, which
    // carries no answer.
    advance(0.5);
    ASSERT_EQ(sentFor(ignored).size(), 1u);
    EXPECT_EQ(sentFor(ignored).front().reply, PromptReply{});

    // Well past every time-out, the two questions that were answered still have exactly one reply
    // each. The later deny left no trace.
    advance(100);
    ASSERT_EQ(sentFor(answered).size(), 1u);
    EXPECT_EQ(sentFor(answered).front().reply.answer, always(Verdict::allow, Scope::host));
    ASSERT_EQ(sentFor(settled).size(), 1u);
    EXPECT_EQ(sentFor(settled).front().reply.answer,
              (PromptAnswer{Verdict::allow, Lifetime::once, Scope::hostAndPort}));
    // There are three replies in total, one per question.
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(center->queue().empty());
}

TEST_F(PromptCenterTest, AnAlwaysAnswerSettlesTheQuestionsItsRuleCoversAndLeavesConflictsWaiting) {
    struct Case {
        const char* what;
        Scope scope;
        FlowSpec other;
        bool conflict;
        bool settled;
    };
    // The first question is always the default flow: curl to example.org port 443. The other
    // question differs only by its FlowSpec. With conflict set, it carries two rules that
    // disagree, and such questions stay waiting even when the rule covers them.
    const Case cases[] = {
        {"host: same app and host, other port", Scope::host, {.port = 8443}, false, true},
        {"host: same app, other host", Scope::host, {.host = "example.net"}, false, false},
        {"host: other app, same host", Scope::host, {.path = "/usr/bin/wget"}, false, false},
        {"host: a conflict about the same flow", Scope::host, {}, true, false},
        {"host and port: same port", Scope::hostAndPort, {}, false, true},
        {"host and port: other port", Scope::hostAndPort, {.port = 80}, false, false},
        {"application: any host of the app", Scope::anything, {.host = "example.net", .port = 22}, false, true},
        {"application: other app", Scope::anything, {.path = "/usr/bin/wget"}, false, false},
        {"application: a conflict of the app", Scope::anything, {.host = "example.net"}, true, false},
    };
    // The closing answer to the other question empties the queue, so every case starts without
    // leftovers. In a settled case this closing answer finds nothing to reply to.
    for (const auto& c : cases) {
        const UUID first = ask(makeRequest());
        const UUID other = ask(makeRequest(c.other, 30, c.conflict));
        center->answer(always(Verdict::allow, c.scope), first);
        // Whatever the rule's scope, a settled question is told allow, for once, for host and
        // port.
        EXPECT_EQ(sentFor(other).size(), c.settled ? 1u : 0u) << c.what;
        if (c.settled) {
            EXPECT_EQ(sentFor(other).front().reply.answer,
                      (PromptAnswer{Verdict::allow, Lifetime::once, Scope::hostAndPort}))
                << c.what;
        }
        // The first question has been answered, so the queue holds the other question only when it
        // was not settled.
        EXPECT_EQ(center->queue().size(), c.settled ? 0u : 1u) << c.what;
        center->answer(std::nullopt, other);
    }
}

TEST_F(PromptCenterTest, CopiesOfOneQuestionEachGetTheirOwnReply) {
    // The same question queued twice, ten seconds apart: each asker waits
    // for a reply of its own, and each time-out ends only its own copy.
    const PromptRequest request = makeRequest({}, 30);
    std::vector<std::string> first, second;
    // enqueue bypasses ask, so the count of armed time-outs is raised by hand. Without it, advance
    // would not wait for this copy's sleep.
    ++asked_;
    center->enqueue(request, [&](std::string raw) { first.push_back(raw); });
    advance(10);
    ++asked_;
    center->enqueue(request, [&](std::string raw) { second.push_back(raw); });
    // An answer by id ends only the earlier of the two copies that share the id.
    center->answer(std::nullopt, request.id());
    EXPECT_EQ(first.size(), 1u) << "an answer ends the first copy";
    // At 30 seconds the first copy's time-out passes. The second copy was queued at 10 seconds, so
    // it is due at 40.
    advance(20);
    EXPECT_TRUE(second.empty()) << "the first copy's time-out is not the later copy's";
    advance(10);
    EXPECT_EQ(second.size(), 1u);
    // The first copy's own time-out, after its answer, sent nothing more.
    EXPECT_EQ(first.size(), 1u);

    // Settled together by another answer's rule: both are answered.
    first.clear();
    second.clear();
    center->enqueue(request, [&](std::string raw) { first.push_back(raw); });
    center->enqueue(request, [&](std::string raw) { second.push_back(raw); });
    const UUID other = ask(makeRequest({.port = 8443}));
    // A deny rule for the host, made from the port-8443 question, covers both copies of the
    // port-443 question.
    center->answer(always(Verdict::deny, Scope::host), other);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(center->queue().empty());
}

// The filter withdraws a question once something else decided its flows.
// The call it came on: a withdrawal sends nothing more for it.
struct FilterCall {
    // Read by the reply callback. Once set, the reply is refused and no further replies are
    // recorded.
    std::atomic<bool> withdrawn = false;
    std::vector<std::string> replies;
    std::function<void(bool)> tellWithdrawn;

    // The question the responder gets has three parts: the encoded request, a reply function that
    // reports whether the reply was taken, and a way to register the handler for a withdrawal.
    AppXPCProtocol::Question question(const PromptRequest& request) {
        return {TervanquilIPC::encode(request),
                [this](std::string raw) {
                    // Returning false tells the responder that the answer reached nobody.
                    if (withdrawn) return false;
                    replies.push_back(std::move(raw));
                    return true;
                },
                [this](std::function<void(bool)> handler) { tellWithdrawn = std::move(handler); }};
    }
    // The flag is set before the handler runs, so any reply made after this point is refused. The
    // answered argument says whether a reply had already gone out.
    void withdraw(bool answered) {
        withdrawn = true;
        if (tellWithdrawn) tellWithdrawn(answered);
    }
};

TEST_F(PromptCenterTest, AWithdrawnQuestionLeavesAtOnceAndAnAnswerThatCrossesItIsToldNotLost) {
    PromptResponder responder(*center);
    const PromptRequest first = makeRequest({.host = "first.example"});
    const PromptRequest second = makeRequest();
    // A rule for the second's host would settle the third.
    const PromptRequest third = makeRequest({.port = 8443});
    FilterCall calls[3];
    responder.askWithdrawable(calls[0].question(first));
    responder.askWithdrawable(calls[1].question(second));
    responder.askWithdrawable(calls[2].question(third));
    // Withdrawn before the question even reached the panel.
    calls[0].withdraw(false);
    ASSERT_TRUE(processUntil([&] { return center->queue().size() == 2; }));
    EXPECT_EQ(center->queue().front().request, second);
    EXPECT_TRUE(calls[0].replies.empty());

    // The user answers while the withdrawal is still on its way to the
    // panel: the answer reached nobody, and the user is told.
    calls[1].withdraw(false);
    center->answer(always(Verdict::allow, Scope::host), second.id());
    EXPECT_TRUE(calls[1].replies.empty());
    auto* note = center->panel()->findChild<QLabel*>(QStringLiteral("alreadyDecidedNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), "Already decided: curl to example.org was settled before your answer "
                                          "reached the filter, so your answer was not used.");
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    // A refused answer makes no rule, so the third question, on the same host but another port, is
    // not settled.
    EXPECT_EQ(center->queue().size(), 1u) << "no rule was made, so none settles the third";
    EXPECT_TRUE(calls[2].replies.empty());
    settleEvents();
    center->dismissNote();
    EXPECT_FALSE(note->isVisibleTo(center->panel()));

    // The answer left, and the withdrawal crossed it on the way: told too,
    // and the panel stays up for the note until the user dismisses it.
    center->answer(always(Verdict::deny, Scope::hostAndPort), third.id());
    ASSERT_EQ(calls[2].replies.size(), 1u);
    calls[2].withdraw(true);
    ASSERT_TRUE(processUntil([&] { return !center->note().isEmpty(); }));
    EXPECT_TRUE(center->note().contains(QStringLiteral("curl to example.org")));
    EXPECT_TRUE(center->queue().empty());
    EXPECT_TRUE(center->panel()->isVisible());
    // The panel stayed up with an empty queue only because of the note. Dismissing the note hides
    // it.
    QTest::mouseClick(center->panel()->findChild<QPushButton*>(QStringLiteral("dismissNoteButton")), Qt::LeftButton);
    EXPECT_TRUE(center->note().isEmpty());
    EXPECT_FALSE(center->panel()->isVisible());

    // A time-out's empty reply that crosses a withdrawal is nothing to tell.
    FilterCall timedOut;
    responder.askWithdrawable(timedOut.question(makeRequest({}, 5)));
    ASSERT_TRUE(processUntil([&] { return center->queue().size() == 1; }));
    // Four questions armed their time-outs here.
    asked_ = 4;
    advance(5);
    ASSERT_EQ(timedOut.replies.size(), 1u);
    timedOut.withdraw(true);
    settleEvents();
    EXPECT_TRUE(center->note().isEmpty());
    EXPECT_FALSE(center->panel()->isVisible());
}

TEST_F(PromptCenterTest, AnAnswerForOnceSettlesNothingElse) {
    const UUID first = ask(makeRequest());
    const UUID twin = ask(makeRequest());
    center->answer(PromptAnswer{Verdict::allow, Lifetime::once, Scope::host}, first);
    EXPECT_TRUE(sentFor(twin).empty());
    EXPECT_EQ(center->queue().size(), 1u);
}

TEST_F(PromptCenterTest, TheSelectionMovesToTheNextQuestionOrTheNewLastOne) {
    const UUID a = ask(makeRequest({.host = "a.example"}));
    const UUID b = ask(makeRequest({.host = "b.example"}));
    const UUID c = ask(makeRequest({.host = "c.example"}));
    // The first question queued becomes selected, and questions queued later do not take the
    // selection.
    EXPECT_EQ(center->selectedID(), a) << "the first question is selected; later ones keep it";

    center->setSelectedID(b);
    center->answer(std::nullopt, b);
    EXPECT_EQ(center->selectedID(), c);
    // With c gone, only a is left, so the selection falls back to the new last question.
    center->answer(std::nullopt, c);
    EXPECT_EQ(center->selectedID(), a);

    // Answering a question that is not selected keeps the selection.
    const UUID d = ask(makeRequest({.host = "d.example"}));
    center->answer(std::nullopt, d);
    EXPECT_EQ(center->selectedID(), a);
    center->answer(std::nullopt, a);
    // An empty queue leaves nothing selected, either by id or by pointer.
    EXPECT_EQ(center->selectedID(), std::nullopt);
    EXPECT_EQ(center->selected(), nullptr);
}

TEST_F(PromptCenterTest, ThePanelHidesWithTheLastQuestionAndComesBackInThePlaceItHad) {
    const UUID first = ask(makeRequest());
    // The panel is shown through events, so they run before its position is read.
    settleEvents();
    PromptPanel* panel = center->panel();
    ASSERT_NE(panel, nullptr);
    const QPoint place = panel->pos();
    center->answer(std::nullopt, first);
    EXPECT_FALSE(panel->isVisible());

    ask(makeRequest());
    settleEvents();
    // The same panel object comes back, at the position it had before it was hidden.
    EXPECT_EQ(center->panel(), panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->pos(), place);
}

TEST_F(PromptCenterTest, ATimeOutBeyondWhatATimerHoldsNeverFiresEarly) {
    struct Case {
        double requested;
        double bounded;
    };
    // Negative time-outs are clamped to zero. Huge, infinite and NaN time-outs are bounded to the
    // longest the time source can hold, so none wraps round into firing early.
    const Case cases[] = {
        {30, 30},
        {-5, 0},
        {1e300, orv::TimeSource::longest},
        {std::numeric_limits<double>::infinity(), orv::TimeSource::longest},
        {std::numeric_limits<double>::quiet_NaN(), orv::TimeSource::longest},
    };
    for (const auto& c : cases) EXPECT_EQ(PromptCenter::boundedTimeout(c.requested), c.bounded) << c.requested;

    const UUID huge = ask(makeRequest({}, 1e300));
    const UUID notANumber = ask(makeRequest({}, std::numeric_limits<double>::quiet_NaN()));
    // This time-out is bounded to zero and fires on the first advance.
    const UUID overdue = ask(makeRequest({}, -1));
    advance(1e6);
    EXPECT_TRUE(sentFor(huge).empty());
    EXPECT_TRUE(sentFor(notANumber).empty());
    EXPECT_EQ(sentFor(overdue).size(), 1u);
    // Once the overdue question is gone, the huge one is at the front. It has longest minus a
    // million seconds left.
    EXPECT_EQ(center->remainingSeconds(center->queue().front()),
              static_cast<std::int64_t>(orv::TimeSource::longest) - 1'000'000);
}

TEST_F(PromptCenterTest, TheLaunchArgumentsQueueTheirDemoQuestions) {
    struct Case {
        QStringList arguments;
        std::size_t questions;
        bool conflict;
    };
    // --demo-conflict alone queues nothing. Next to --demo-prompt, it gives that question
    // conflicting rules. --demo-many queues four questions, and when both flags are combined the
    // last question is not a conflict.
    const Case cases[] = {
        {{"--demo-conflict"}, 0, false},
        {{"--demo-prompt"}, 1, false},
        {{"--demo-prompt", "--demo-conflict"}, 1, true},
        {{"--demo-many"}, 4, false},
        {{"--demo-prompt", "--demo-many"}, 5, false},
    };
    for (const auto& c : cases) {
        center->enqueueLaunchDemos(c.arguments);
        EXPECT_EQ(center->queue().size(), c.questions) << c.arguments.join(' ').toStdString();
        if (c.questions == 0) continue;
        const PromptCenter::Pending& last = center->queue().back();
        EXPECT_EQ(last.request.conflictingRules.has_value(), c.conflict);
        EXPECT_EQ(last.request.timeout, 120);
        EXPECT_EQ(last.request.fallback, Verdict::deny);
        // The simulated clock has not moved, so the full 120 seconds remain.
        EXPECT_EQ(center->remainingSeconds(last), 120);
        if (c.conflict) {
            const auto& rules = *last.request.conflictingRules;
            ASSERT_EQ(rules.size(), 2u);
            EXPECT_EQ(rules[0].verdict, Verdict::allow);
            EXPECT_EQ(rules[1].verdict, Verdict::deny);
            // The rules really disagree about the demo flow.
            EXPECT_EQ(RuleMatcher::evaluate(last.request.flow, rules, time->now()).kind,
                      RuleMatcher::Outcome::Kind::conflict);
        }
        while (!center->queue().empty()) center->answer(std::nullopt, center->queue().front().id());
    }
}

} // namespace
} // namespace tervanquil::prompttest
