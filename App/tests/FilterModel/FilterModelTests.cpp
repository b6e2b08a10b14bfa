/*
 * Unit tests of FilterModel against ScriptedFilter, a fake whose answers, failures and silence
 * each test sets before or between polls. The model's filter calls run as coroutines on a local
 * asio io_context while its signals go through Qt, so runUntil and settle turn both in turn on the
 * one test thread. The fake's `calls` list is the record the tests read to check the order and
 * number of requests. The tests cover the poll cadence, signals that fire only on change,
 * registering again after a restart, the history limit, demo mode, refused edits, the managed
 * profile's effect before the first status, the order of a replacement and following a capture.
 */
#include "TervanquilApp/FilterModel/FilterModel.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "FilterConnection/FakeFilter.hpp"
#include "FilterConnection/TurnBothSides.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// One QCoreApplication serves the whole test program. It is created on first use with the
// offscreen platform set beforehand, and it is never deleted; argc and argv are static because the
// application keeps referring to them.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "TervanquilFilterModelTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// The fake filter with failures and a silence a test can switch on.
class ScriptedFilter : public testing::FakeFilter {
public:
    // A set failure makes the matching call throw with that text, and the model shows the text as
    // its lastError; the call is recorded before it throws, so counts include failed calls.
    std::optional<std::string> statusFailure;
    std::optional<std::string> rulesFailure;
    std::optional<std::string> removeFailure;
    std::optional<std::string> captureFailure;
    // Makes status() wait on a one-hour timer, far beyond any answer time-out used here, so the
    // model sees a filter that does not answer.
    bool silent = false;

    asio::awaitable<FilterStatus> status() override {
        calls.push_back("status");
        if (statusFailure) throw std::runtime_error(*statusFailure);
        if (silent) {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        co_return statusValue;
    }
    asio::awaitable<std::vector<Rule>> rules() override {
        calls.push_back("rules");
        if (rulesFailure) throw std::runtime_error(*rulesFailure);
        co_return rulesValue;
    }
    asio::awaitable<Change> removeRule(UUID id) override {
        calls.push_back("removeRule");
        if (removeFailure) throw XPCError(*removeFailure);
        sentRemoval = id;
        co_return Change{true, unsaved};
    }

    asio::awaitable<std::optional<CaptureStatus>> captureStatus() override {
        calls.push_back("captureStatus");
        if (captureFailure) throw std::runtime_error(*captureFailure);
        co_return captureStatusValue;
    }

    // Counts recorded calls by name. This includes calls the base fake records, such as history,
    // addRule, registerPromptHandler and stopCapture, which are not overridden here.
    long count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }
};

// Each rule gets a fresh random id, so two rules for the same application are still different
// rules.
Rule rule(const std::string& app) {
    Rule made;
    made.id = UUID::random();
    made.app = AppMatch::identifier(app);
    return made;
}

// The filter's side runs on the GUI thread here, driven between events, so
// the fake is only ever touched from one thread.
class FilterModelTest : public ::testing::Test {
protected:
    // Building the fixture creates the application first, so every QSignalSpy and model is made
    // after it exists.
    FilterModelTest() { application(); }

    // Millisecond pauses make the polling tests quick. The 5 keeps the rhythm of a full poll first
    // and then every fifth poll, as PollCadenceTests checks for the defaults.
    static constexpr PollCadence::Intervals fast{5ms, 2ms, 10s, 5};

    // emplace destroys any earlier model before building the new one over the same fake and
    // io_context.
    FilterModel& model(bool demo = false, PollCadence::Intervals intervals = fast) {
        model_.emplace(filter, io.get_executor(), FilterModel::Options{demo, false, intervals});
        return *model_;
    }

    // Runs both sides until `condition` holds, for 10 s at most.
    bool runUntil(const std::function<bool()>& condition) {
        return testing::turnUntil(io, condition);
    }
    // Lets `rounds` turns of both sides pass (no waiting on a time-out).
    void settle(int rounds = 20) {
        // Unlike runUntil this has no condition; it turns a fixed number of rounds to show that
        // something did not happen. restart follows poll because the io_context stops once it runs
        // out of work and would not run handlers again otherwise.
        for (int i = 0; i < rounds; ++i) {
            io.poll();
            io.restart();
            QCoreApplication::processEvents();
        }
    }

    // Declared before io and model_, so it is destroyed last, after the model whose pending
    // coroutines call into it.
    ScriptedFilter filter;
    asio::io_context io;
    std::optional<FilterModel> model_;
};

TEST_F(FilterModelTest, PollsStatusOftenAndEverythingAtTheFirstAndEveryFifthPoll) {
    auto& m = model();
    m.start();
    ASSERT_TRUE(runUntil([&] { return filter.count("status") >= 7; }));
    // Polls 1 and 6 were full; the seventh may be under way.
    EXPECT_EQ(filter.calls[0], "status");
    EXPECT_EQ(filter.calls[1], "rules");
    EXPECT_EQ(filter.calls[2], "history");
    std::vector<std::string> firstSeven;
    long statuses = 0;
    // Keeps status and rules calls in order and breaks at the seventh status, so only the rules
    // calls of polls 1 to 6 are counted: two, one per full poll.
    for (const auto& call : filter.calls) {
        if (call == "status" && ++statuses > 6) break;
        if (call == "rules" || call == "status") firstSeven.push_back(call);
    }
    EXPECT_EQ(std::count(firstSeven.begin(), firstSeven.end(), "rules"), 2);
    EXPECT_EQ(filter.sentLimit, 500);

    // While watched every poll is full.
    m.watch();
    const long rulesBefore = filter.count("rules");
    // Three more rules calls while watched show that each poll is now full, not one in five.
    ASSERT_TRUE(runUntil([&] { return filter.count("rules") >= rulesBefore + 3; }));
    // Calling unwatch twice after one watch leaves the count at zero rather than below it.
    m.unwatch();
    m.unwatch();
    EXPECT_EQ(m.watchers(), 0);
}

TEST_F(FilterModelTest, SignalsFireOnlyWhenAValueChanges) {
    filter.rulesValue = {rule("org.example.mail")};
    auto& m = model();
    QSignalSpy status(&m, &FilterModel::statusChanged);
    QSignalSpy rules(&m, &FilterModel::rulesChanged);
    QSignalSpy history(&m, &FilterModel::historyChanged);
    QSignalSpy reachable(&m, &FilterModel::reachableChanged);
    m.start();
    // By the third rules call, three full polls have returned the same values, yet status, rules
    // and reachable each fired only once.
    ASSERT_TRUE(runUntil([&] { return filter.count("rules") >= 3; }));
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(rules.count(), 1);
    EXPECT_EQ(history.count(), 0); // still empty
    EXPECT_EQ(reachable.count(), 1);

    // Changing one status field produces a second statusChanged, while the unchanged rules fire
    // nothing new.
    filter.statusValue.flowsDecided = 42;
    ASSERT_TRUE(runUntil([&] { return status.count() == 2; }));
    EXPECT_EQ(m.status()->flowsDecided, 42);
    EXPECT_EQ(rules.count(), 1);
}

TEST_F(FilterModelTest, AStatusThatArrivedStaysWhenTheRulesFail) {
    filter.statusValue.flowsDecided = 7;
    filter.rulesFailure = "The reply is not a list of rules.";
    auto& m = model();
    QSignalSpy lastError(&m, &FilterModel::lastErrorChanged);
    // A full refresh in which status succeeds and then rules throw. The status is kept but the
    // model counts as unreachable, and history is never requested, so the refresh stops at the
    // failure.
    m.refresh(true);
    ASSERT_TRUE(runUntil([&] { return lastError.count() == 1; }));
    ASSERT_TRUE(m.status());
    EXPECT_EQ(m.status()->flowsDecided, 7);
    EXPECT_FALSE(m.reachable());
    EXPECT_EQ(m.lastError(), QString("The reply is not a list of rules."));
    EXPECT_EQ(filter.count("history"), 0);
}

TEST_F(FilterModelTest, RegistersAgainAfterAFilterRestartAndAfterAReconnection) {
    // With appConnected false, the refresh registers the prompt and notice handlers once each, and
    // onConnected runs once.
    filter.statusValue.appConnected = false;
    filter.statusValue.blockNotices = true;
    auto& m = model();
    int connected = 0;
    m.onConnected = [&] { ++connected; };
    m.setPromptsEnabled(true);
    m.refresh(false);
    ASSERT_TRUE(runUntil([&] { return filter.count("registerPromptHandler") == 1 && filter.count("registerNoticeHandler") == 1; }));
    EXPECT_EQ(connected, 1);

    // The filter knows us: no second registration.
    filter.statusValue.appConnected = true;
    m.refresh(false);
    ASSERT_TRUE(runUntil([&] { return filter.count("status") == 2; }));
    // The extra rounds give any registration that would follow the second status time to arrive
    // before it is counted.
    settle();
    EXPECT_EQ(filter.count("registerPromptHandler"), 1);

    // It restarted between two polls and no longer knows any application.
    filter.statusValue.appConnected = false;
    m.refresh(false);
    ASSERT_TRUE(runUntil([&] { return filter.count("registerPromptHandler") == 2; }));
    EXPECT_EQ(filter.count("registerNoticeHandler"), 2);

    // A failure seen by a poll, then success: settings pushed, registered again.
    filter.statusValue.appConnected = true;
    // A failing poll makes the model unreachable. The next successful poll counts as a new
    // connection: onConnected runs again and both handlers are registered a third time, even
    // though appConnected is true.
    filter.statusFailure = "The filter cannot be reached.";
    m.refresh(false);
    ASSERT_TRUE(runUntil([&] { return !m.reachable(); }));
    filter.statusFailure.reset();
    m.refresh(false);
    ASSERT_TRUE(runUntil([&] { return filter.count("registerPromptHandler") == 3; }));
    EXPECT_EQ(connected, 2);
}

TEST_F(FilterModelTest, KeepsTheNewest500Records) {
    // Six hundred records, 100 more than the model keeps.
    for (int i = 0; i < 600; ++i) {
        ConnectionRecord record;
        record.flow.id = UUID::random();
        filter.historyValue.push_back(record);
    }
    auto& m = model();
    m.refresh(true);
    ASSERT_TRUE(runUntil([&] { return !m.history().empty(); }));
    EXPECT_EQ(filter.sentLimit, 500);
    ASSERT_EQ(m.history().size(), 500u);
    // The front matches the fake's first record, so trimming drops records from the end of the
    // list.
    EXPECT_EQ(m.history().front(), filter.historyValue.front());
}

TEST_F(FilterModelTest, ASilentFilterIsUnreachableAndNotPolledAgainUntilItAnswers) {
    // The 30 ms in third place lets the silent status call count as unanswered quickly.
    auto& m = model(false, {5ms, 2ms, 30ms, 5});
    m.start();
    ASSERT_TRUE(runUntil([&] { return m.reachable(); }));
    filter.silent = true;
    const long before = filter.count("status");
    ASSERT_TRUE(runUntil([&] { return !m.reachable(); }));
    EXPECT_EQ(m.lastError(), QString("The filter did not answer."));
    // While the silent call is still waiting, neither refresh(true) nor watch nor 200 rounds
    // starts another status call: exactly one more status than before the silence.
    m.refresh(true);
    m.watch();
    settle(200);
    EXPECT_EQ(filter.count("status"), before + 1);
}

TEST_F(FilterModelTest, DemoModeShowsTheDemoDataAndSendsNothing) {
    // Every operation that would reach the filter is tried below, yet none is recorded, and
    // status, rules and history equal DemoData's.
    auto& m = model(true);
    m.setPromptsEnabled(true);
    m.start();
    m.watch();
    m.refresh(true);
    m.setPolicy(PromptPolicy{});
    m.clearHistory();
    m.addMissing({rule("org.example.new")});
    settle();
    EXPECT_TRUE(filter.calls.empty());
    EXPECT_TRUE(m.reachable());
    EXPECT_EQ(m.status(), DemoData::status());
    EXPECT_EQ(m.rules().size(), DemoData::rules().size());
    EXPECT_EQ(m.history().size(), DemoData::history().size());
}

TEST_F(FilterModelTest, ARefusedEditIsAnnouncedAndStillRefreshes) {
    auto& m = model();
    QSignalSpy failed(&m, &FilterModel::editFailed);
    m.setPromptsEnabled(true);
    // refusal is a field of the base fake; the edit comes back refused with this text, which
    // becomes both the signal's argument and lastError.
    filter.refusal = "Not allowed: this setting is managed by your organisation.";
    m.setMode(FilterMode{});
    ASSERT_TRUE(runUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed.at(0).at(0).toString(), QString("Not allowed: this setting is managed by your organisation."));
    EXPECT_EQ(m.lastError(), failed.at(0).at(0).toString());
    // The refresh that follows clears it again.
    ASSERT_TRUE(runUntil([&] { return m.reachable(); }));
    EXPECT_FALSE(m.lastError());
}

TEST_F(FilterModelTest, AskBeforeTheFirstStartNoticeOpensItAndSendsNothing) {
    auto& m = model();
    int asked = 0;
    // With no notice seen yet, choosing the ask mode calls onNeedsNotice once instead of sending
    // anything, not even a status request.
    m.onNeedsNotice = [&] { ++asked; };
    FilterMode ask;
    ask.kind = FilterMode::Kind::ask;
    m.setMode(ask);
    settle();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(filter.calls.empty());
}

TEST_F(FilterModelTest, BeforeTheFirstStatusVisibilityAndNoticesComeFromTheProfile) {
    struct Case {
        const char* name;
        PlistDictionary profile;
        bool visible;
        bool wantsNotices;
    };
    const PlistDictionary blockRule{{"Action", "deny"}, {"AppType", "path"}, {"AppValue", "/usr/bin/curl"}};
    // The model is built from the profile alone, with no status fetched. A view is hidden by
    // EndUserVisibility false, a forced block start mode or managed rules, unless
    // EndUserVisibility true overrides them. Only a BlockMessage asks for notices.
    const Case cases[] = {
        {"no profile", {}, true, false},
        {"hidden by the profile", {{"EndUserVisibility", false}}, false, false},
        {"a forced Block Everything hides", {{"StartMode", "block"}}, false, false},
        {"managed rules hide", {{"ManagedRules", PlistArray{blockRule}}}, false, false},
        {"restricted but shown on purpose", {{"StartMode", "block"}, {"EndUserVisibility", true}}, true, false},
        {"a block message asks for notices", {{"BlockMessage", "Ask the helpdesk."}}, true, true},
    };
    for (const auto& c : cases) {
        FilterModel::Options options;
        options.takeProfile(ManagedPolicy(c.profile));
        FilterModel m(filter, io.get_executor(), options);
        EXPECT_EQ(m.initialVisibility(), c.visible) << c.name;
        EXPECT_EQ(m.initialWantsNotices(), c.wantsNotices) << c.name;
    }
    // The start-up's reading of a missing file: no profile.
    FilterModel::Options options;
    // Set to false first, so the true afterwards proves that takeProfile rewrote it from the empty
    // profile that a file which cannot be loaded gives.
    options.initialVisibility = false;
    options.takeProfile(ManagedPolicy::load("/nonexistent/com.kestrelmoor.tervanquil.plist"));
    EXPECT_TRUE(options.initialVisibility);
}

TEST_F(FilterModelTest, ReplaceAddsTheNewRuleBeforeRemovingTheOldOnes) {
    auto& m = model();
    QSignalSpy failed(&m, &FilterModel::editFailed);
    // Both ids are random and the first removal fails. Only one removeRule is recorded, so the
    // failure stops the remaining removals, and a status poll still ends the edit.
    filter.removeFailure = "The filter cannot be reached.";
    const Rule fresh = rule("org.example.mail");
    m.replace({UUID::random(), UUID::random()}, {fresh});
    ASSERT_TRUE(runUntil([&] { return failed.count() == 1 && filter.count("status") == 1; }));
    // The new rule is in place although the removal failed: the user keeps both.
    EXPECT_EQ(filter.calls.at(0), "addRule");
    EXPECT_EQ(filter.calls.at(1), "removeRule");
    EXPECT_EQ(filter.count("removeRule"), 1);
    EXPECT_EQ(filter.sentRule, fresh);
}

TEST_F(FilterModelTest, ARunningCaptureIsFollowedUntilItFinishesOrCannotBeRead) {
    // Five-second poll pauses keep status polling out of the way. The added fifth value, 2 ms,
    // lets captureStatus be asked again quickly.
    auto& m = model(false, {5s, 2s, 10s, 5, 2ms});
    Flow flow;
    flow.process.path = "/usr/bin/curl";
    filter.captureStatusValue = CaptureStatus{};
    m.startCapture(flow, false);
    ASSERT_TRUE(runUntil([&] { return filter.count("captureStatus") >= 4; }));
    EXPECT_EQ(m.captureMessage(), QString("Recording."));
    // The request sent carries CaptureRequest's default duration.
    EXPECT_EQ(filter.sentCapture->duration, CaptureRequest::defaultDuration);

    filter.captureStatusValue->state = CaptureStatus::State::finished;
    ASSERT_TRUE(runUntil([&] { return m.capture() && m.capture()->state == CaptureStatus::State::finished; }));
    // Once the fake reports finished, the model stops asking: the count stays fixed over 20 more
    // rounds.
    const long polls = filter.count("captureStatus");
    settle();
    EXPECT_EQ(filter.count("captureStatus"), polls);

    // A status that cannot be read ends the following, with no capture shown.
    filter.captureStatusValue->state = CaptureStatus::State::running;
    // The failing captureStatus ends the following and its text becomes the message. After
    // stopCapture, the model shows the fake's capture, still running.
    filter.captureFailure = "The filter cannot be reached.";
    m.startCapture(flow, false);
    ASSERT_TRUE(runUntil([&] { return m.captureMessage() == QString("The filter cannot be reached."); }));
    filter.captureFailure.reset();
    m.stopCapture();
    ASSERT_TRUE(runUntil([&] { return filter.count("stopCapture") == 1 && m.capture() &&
                                    m.capture()->state == CaptureStatus::State::running; }));

    // A refusal is the message, and nothing is followed.
    filter.refusal = "A capture is already running.";
    // With a refusal set, its text becomes the message and no captureStatus call follows.
    const long before = filter.count("captureStatus");
    m.startCapture(flow, true);
    ASSERT_TRUE(runUntil([&] { return m.captureMessage() == QString("A capture is already running."); }));
    settle();
    EXPECT_EQ(filter.count("captureStatus"), before);
}

} // namespace
} // namespace tervanquil
