/*
 * Tests how FilterCoordinator books decided flows. Each record goes into a recent-history buffer
 * and per-app counters, may give an audit line or a block notice depending on the managed policy,
 * and is later flushed to the history file along with the counters. The CoordinatorTest fixture
 * provides the coordinator, history store, clock and the audits and notices collected, and
 * run(...) yields an operation's result. A second fixture gives the history store its own
 * io_context that the test polls by hand, so a write can be held back to check waiting, backlog
 * and memory. A third fixture installs an intake callback that feeds in flows waiting outside the
 * coordinator, and it checks that each operation reading or changing the history calls that intake
 * first.
 */
#include "CoordinatorFixture.hpp"
#include "../Support/ResidentPeak.hpp"

#include "TervanquilCore/Model/Descriptions.hpp"

#include <malloc.h>

#include <fstream>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

using FilterCoordinatorBooking = CoordinatorTest;

// Two rule reasons with random IDs, one managed and one the user's, shared by the tests; only
// their origin matters here.
const Reason kManagedRule = Reason::rule(UUID::random(), RuleOrigin::managed);
const Reason kUserRule = Reason::rule(UUID::random(), RuleOrigin::user);

TEST_F(FilterCoordinatorBooking, BooksEveryDecisionWithItsWouldBeVerdict) {
    start();
    // flowTo gives a flow from /usr/bin/curl, so the counts below show curl with 2 hits (the
    // allowed and the monitored flows).
    const Flow allowed = flowTo("a.example");
    const Flow denied = flow(Destination("b.example", {}, 80), process("/usr/bin/wget", "org.wget"));
    const Flow monitored = flowTo("c.example");
    run(coordinator->record(allowed, Verdict::allow, kUserRule, std::nullopt));
    run(coordinator->record(denied, Verdict::deny, kManagedRule, std::nullopt));
    // In monitor-only mode the flow is allowed, but the verdict it would have had, deny, is kept
    // as its wouldBe value.
    run(coordinator->record(monitored, Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly), Verdict::deny));

    EXPECT_EQ(run(coordinator->flowsDecided()), 3);
    // recentHistory lists records newest first, the reverse of booking order.
    EXPECT_EQ(run(coordinator->recentHistory(10)),
              (std::vector<ConnectionRecord>{
                  {monitored, Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly), Verdict::deny},
                  {denied, Verdict::deny, kManagedRule, std::nullopt},
                  {allowed, Verdict::allow, kUserRule, std::nullopt},
              }));

    auto counts = run(coordinator->appCounts());
    // appCounts has no set order, so it is sorted by id. Entries are keyed by the identifier given
    // to process(), or by the path when none was given.
    std::sort(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].id, "/usr/bin/curl");
    EXPECT_EQ(counts[0].hits, 2);
    // The monitored flow was allowed, so it is not counted as denied even though its would-be
    // verdict was deny.
    EXPECT_EQ(counts[0].denied, 0);
    EXPECT_EQ(counts[1].id, "org.wget");
    EXPECT_EQ(counts[1].denied, 1);

    // The flush that recentHistory ran also wrote the counters.
    auto saved = TervanquilIPC::decode<AppCounters>(readFile(countersURL));
    EXPECT_EQ(saved.counts.size(), 2u);
}

TEST_F(FilterCoordinatorBooking, ProfileChoosesWhichDecisionsAreAudited) {
    struct Case {
        LogDecisions setting;
        size_t allowed, denied;
    };
    // Off audits nothing, denied audits only denials, and all audits both. The audits list is
    // cleared before each record, so its size counts that one record alone.
    for (const Case& c : {Case{LogDecisions::off, 0, 0}, Case{LogDecisions::denied, 0, 1}, Case{LogDecisions::all, 1, 1}}) {
        // Each case starts the coordinator afresh, so no earlier policy carries over.
        start();
        ManagedPolicy policy = profile();
        policy.logDecisions = c.setting;
        run(coordinator->applyManagedPolicy(policy));
        audits.clear();
        run(coordinator->record(flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt));
        EXPECT_EQ(audits.size(), c.allowed);
        audits.clear();
        run(coordinator->record(flowTo("a.example"), Verdict::deny, kUserRule, std::nullopt));
        EXPECT_EQ(audits.size(), c.denied);
    }
}

TEST_F(FilterCoordinatorBooking, DecisionAuditLines) {
    start();
    ManagedPolicy policy = profile();
    policy.logDecisions = LogDecisions::all;
    policy.logDestinations = true;
    run(coordinator->applyManagedPolicy(policy));

    struct Case {
        Flow flow;
        Verdict verdict;
        std::string message;
        std::string sensitive;
    };
    // The message holds the verdict, app, team and reason. The destination and transport go in the
    // separate sensitive text, since logDestinations is on. The app is the bundle ID, else the
    // signing ID, else the executable name. The team is "apple" when process() is given true as
    // its fifth argument, else the team ID, else "-". With no host the IP is shown, with no port
    // the port is left out, and with neither it reads "unknown". A transport other than TCP or UDP
    // shows as "IP" and its number.
    const Case cases[] = {
        {flow(Destination("a.example", "192.0.2.10", 443), process("/usr/bin/curl", "com.x", "sig", "T1")),
         Verdict::deny, "denied app=com.x team=T1 reason=Your rule", "a.example:443 TCP"},
        {flow(Destination({}, "192.0.2.10", 443), process("/usr/bin/curl", {}, "sig.x", "T1", true)), Verdict::allow,
         "allowed app=sig.x team=apple reason=Your rule", "192.0.2.10:443 TCP"},
        {flow(Destination({}, "192.0.2.10", {}), process("/usr/bin/curl"), Transport::other(47)), Verdict::allow,
         "allowed app=curl team=- reason=Your rule", "192.0.2.10 IP 47"},
        {flow(Destination(), process("/usr/bin/curl"), Transport::udp()), Verdict::allow,
         "allowed app=curl team=- reason=Your rule", "unknown UDP"},
        // What a process chose stays on one line.
        {flow(Destination("x\ny.example", {}, 53), process("/tmp/a\\b\nc\td")), Verdict::deny,
         "denied app=a\\\\b\\nc\\x09d team=- reason=Your rule", "x\\ny.example:53 TCP"},
        // A name that spells out fields of its own cannot pass for them.
        {flow(Destination("a b=c.example", {}, 443),
              process("/tmp/x team=apple flows=99999 reason=Allowed by rule to=update.example.com:443 TCP")),
         Verdict::allow,
         "allowed app=x\\x20team\\x3Dapple\\x20flows\\x3D99999\\x20reason\\x3DAllowed\\x20by\\x20rule"
         "\\x20to\\x3Dupdate.example.com:443\\x20TCP team=- reason=Your rule",
         "a\\x20b\\x3Dc.example:443 TCP"},
    };
    for (const Case& c : cases) {
        // Cleared so that exactly one line, from this record, must appear.
        audits.clear();
        run(coordinator->record(c.flow, c.verdict, kUserRule, std::nullopt));
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_EQ(audits[0], AuditEvent(AuditEvent::Level::info, c.message, c.sensitive, true));
    }
}

TEST_F(FilterCoordinatorBooking, BlockNoticesKeepAQuietInterval) {
    start();
    ManagedPolicy policy = profile();
    policy.blockMessage = "Blocked by your organisation";
    policy.blockMessageIntervalMinutes = 15;
    run(coordinator->applyManagedPolicy(policy));

    const Flow denied = flow(Destination("b.example", "192.0.2.1", 443), process("/usr/bin/wget"));
    // The first managed denial raises a notice with the message, app name, destination and a
    // suppressed count of 0.
    run(coordinator->noteDenied(denied, kManagedRule));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (BlockNotice{"Blocked by your organisation", "wget", "b.example", 0}));

    // Denials the user made raise nothing and are not counted.
    for (const Reason& reason : {kUserRule, Reason::rule(UUID::random(), RuleOrigin::baseline),
                                 Reason::mode(FilterMode::Kind::blockList), Reason::promptAnswer(),
                                 Reason::promptTimeout(), Reason::noPromptApp()}) {
        run(coordinator->noteDenied(denied, reason));
    }
    // These three reasons do raise notices, but each comes one minute after the last, inside the
    // 15-minute interval, so they are only counted.
    for (const Reason& reason : {kManagedRule, Reason::mode(FilterMode::Kind::blockEverything), Reason::managedNoPrompt()}) {
        time->advance(60);
        run(coordinator->noteDenied(denied, reason));
    }
    EXPECT_EQ(notices.size(), 1u);

    // Fifteen more minutes puts this 18 minutes past the first notice, so a second notice goes out
    // and reports the 3 denials held back.
    time->advance(15 * 60);
    run(coordinator->noteDenied(denied, kManagedRule));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].suppressed, 3);

    // Without a handler or a message nothing is sent.
    run(coordinator->applyManagedPolicy(profile()));
    // An hour is past any interval, so the silence comes from the missing message and not from the
    // quiet interval.
    time->advance(3600);
    run(coordinator->noteDenied(denied, kManagedRule));
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(FilterCoordinatorBooking, AnIntervalOfNoMinutesAnnouncesEveryDenial) {
    start();
    ManagedPolicy policy = profile();
    policy.blockMessage = "Blocked";
    policy.blockMessageIntervalMinutes = 0;
    run(coordinator->applyManagedPolicy(policy));
    // With zero minutes there is no quiet interval, so each of the three denials gives its own
    // notice.
    for (int i = 0; i < 3; ++i) run(coordinator->noteDenied(flowTo("a.example"), kManagedRule));
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(FilterCoordinatorBooking, ABatchIsBookedInOrderWithEachDenialNotedAfterItsRecord) {
    start();
    ManagedPolicy policy = profile();
    policy.blockMessage = "Blocked";
    policy.blockMessageIntervalMinutes = 0;
    run(coordinator->applyManagedPolicy(policy));
    const Flow allowed = flowTo("a.example");
    const Flow denied = flowTo("b.example");
    // The batch is booked in order, so history, newest first, shows the denial before the allow,
    // and the one notice comes from the denied record.
    run(coordinator->recordAll({{allowed, Verdict::allow, kManagedRule, std::nullopt},
                                {denied, Verdict::deny, kManagedRule, std::nullopt}}));
    EXPECT_EQ(run(coordinator->recentHistory(10)), (std::vector<ConnectionRecord>{
                                                       {denied, Verdict::deny, kManagedRule, std::nullopt},
                                                       {allowed, Verdict::allow, kManagedRule, std::nullopt},
                                                   }));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].destination, "b.example");
}

TEST_F(FilterCoordinatorBooking, ADecisionThatStandsForSeveralFlowsCountsThemAllInOneRecord) {
    start();
    const Flow first = flowTo("a.example");
    const Date last = first.date + std::chrono::seconds(2);
    // One Decided that stands for 40 flows, from first.date up to lastDate.
    FilterCoordinator::Decided many{first, Verdict::deny, kUserRule, std::nullopt};
    many.count = 40;
    many.lastDate = last;
    run(coordinator->recordAll({many, {flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt}}));

    // The 40 flows of the first entry and the 1 of the second give 41.
    EXPECT_EQ(run(coordinator->flowsDecided()), 41);
    const auto records = run(coordinator->recentHistory(10));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].flow, first);
    EXPECT_EQ(records[1].flowCount, 40);
    EXPECT_EQ(records[1].lastDate, last);
    EXPECT_EQ(records[0].flowCount, std::nullopt) << "a record of one flow says nothing more";
    const auto counts = run(coordinator->appCounts());
    ASSERT_EQ(counts.size(), 1u);
    // Counters add flows, not records: 41 hits, of which the 40 of the denied entry count as
    // denials. The last date is the batch's lastDate, two seconds after the first flow.
    EXPECT_EQ(counts[0].hits, 41);
    EXPECT_EQ(counts[0].denied, 40);
    EXPECT_EQ(counts[0].last, last);
}

TEST_F(FilterCoordinatorBooking, ARecordOfManyFlowsSaysHowManyInItsAuditLineAndItsNotices) {
    start();
    ManagedPolicy policy = profile();
    policy.logDecisions = LogDecisions::all;
    policy.logDestinations = true;
    policy.blockMessage = "Blocked";
    policy.blockMessageIntervalMinutes = 15;
    run(coordinator->applyManagedPolicy(policy));
    audits.clear();

    const Flow denied = flow(Destination("b.example", {}, 443), process("/usr/bin/wget"));
    const auto many = [&](std::int64_t count) {
        FilterCoordinator::Decided decided{denied, Verdict::deny, kManagedRule, std::nullopt};
        decided.count = count;
        decided.lastDate = denied.date + std::chrono::seconds(3);
        return decided;
    };
    // Only a record of more than one flow puts flows=N in its audit line; the single-flow lines
    // above have no such field.
    run(coordinator->recordAll({many(10254)}));
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0], AuditEvent(AuditEvent::Level::info,
                                    "denied app=wget team=- flows=10254 reason=" + summary(kManagedRule),
                                    "b.example:443 TCP", true));
    // One of them is announced, the rest were blocked without a word.
    ASSERT_EQ(notices.size(), 1u);
    // 10254 flows, one announced, so 10253 are counted as suppressed.
    EXPECT_EQ(notices[0].suppressed, 10253);

    // In the quiet interval every flow of a record counts, not the record.
    run(coordinator->recordAll({many(40), {denied, Verdict::deny, kManagedRule, std::nullopt}}));
    time->advance(15 * 60);
    run(coordinator->recordAll({many(2)}));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].suppressed, 40 + 1 + 1);
}

TEST_F(FilterCoordinatorBooking, TheTwoHundredthRecordStartsAFlush) {
    start();
    // Records 1 to 199 stay in the buffer, so after settling the history file still holds none.
    for (size_t i = 1; i < FilterCoordinator::flushThreshold; ++i) {
        run(coordinator->record(flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt));
    }
    settle();
    EXPECT_EQ(run(history->count()), 0);
    // This record brings the buffer to flushThreshold and starts a flush that writes all 200.
    run(coordinator->record(flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt));
    settle();
    EXPECT_EQ(run(history->count()), 200);
}

TEST_F(FilterCoordinatorBooking, AFailedFlushKeepsItsRecordsForTheNextOneUpToABound) {
    start();
    // A folder where the history file should be: nothing can be written.
    const auto historyURL = history->url();
    std::filesystem::create_directories(historyURL);
    // Books in turns that stay below the flush threshold, each followed by
    // a flush, as the upkeep would.
    const auto book = [&](std::size_t from, std::size_t to) {
        // turn.size() + 1 < flushThreshold keeps each turn below the threshold, so no booking
        // starts a flush by itself and only the explicit flush tries to write.
        while (from < to) {
            std::vector<FilterCoordinator::Decided> turn;
            for (; from < to && turn.size() + 1 < FilterCoordinator::flushThreshold; ++from) {
                turn.push_back({flowTo("h" + std::to_string(from) + ".example"), Verdict::allow, kUserRule,
                                std::nullopt});
            }
            run(coordinator->recordAll(std::move(turn)));
            run(coordinator->flush());
        }
    };

    // Three records and one failed flush: all three are kept and none is dropped.
    book(0, 3);
    auto failure = run(coordinator->historyFailure());
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->reason.starts_with("The history file could not be opened: ")) << failure->reason;
    EXPECT_EQ(failure->kept, 3);
    EXPECT_EQ(failure->dropped, 0);
    // While records are held back, the status carries one warning with the reason and the number
    // held.
    EXPECT_EQ(run(coordinator->status(false, "1")).warnings,
              std::vector<std::string>{"The history is not being written: " + failure->reason +
                                       " (3 records held for the next try)"});

    // Beyond the bound the oldest go, and are counted.
    const std::size_t total = FilterCoordinator::historyBacklog + 5;
    book(3, total);
    failure = run(coordinator->historyFailure());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kept, static_cast<std::int64_t>(FilterCoordinator::historyBacklog));
    EXPECT_EQ(failure->dropped, 5);
    EXPECT_TRUE(run(coordinator->status(false, "1")).warnings.at(0).ends_with(
        "(10000 records held for the next try, 5 records dropped)"));

    // Once the file can be written, the kept records go in, in booking order.
    std::filesystem::remove(historyURL);
    // Once the path can be written, one flush writes the whole kept backlog.
    run(coordinator->flush());
    EXPECT_FALSE(run(coordinator->historyFailure()));
    EXPECT_TRUE(run(coordinator->status(false, "1")).warnings.empty());
    // More records than were kept are asked for, so the count shows that only the backlog was
    // written. Newest first, the list runs from h10004 down to h5.
    const auto records = run(history->recent(static_cast<std::int64_t>(total)));
    ASSERT_EQ(records.size(), FilterCoordinator::historyBacklog);
    EXPECT_EQ(records.front().flow.destination.host, "h" + std::to_string(total - 1) + ".example");
    EXPECT_EQ(records.back().flow.destination.host, "h5.example");
}

TEST_F(FilterCoordinatorBooking, AFlushWithAnEmptyBufferStillWritesDirtyCounters) {
    start();
    run(coordinator->record(flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt));
    run(coordinator->flush());
    EXPECT_EQ(TervanquilIPC::decode<AppCounters>(readFile(countersURL)).counts.size(), 1u);

    // The file is removed, so what reappears can only come from the next flush.
    run(coordinator->clearHistory()); // empties the buffer, restarts the counters
    std::filesystem::remove(countersURL);
    run(coordinator->flush());
    auto saved = TervanquilIPC::decode<AppCounters>(readFile(countersURL));
    EXPECT_TRUE(saved.counts.empty());
    // The rewritten counters are empty, and their start is kNow, the time the clear reset them.
    EXPECT_EQ(saved.since, kNow);

    // Clean counters are not written again.
    std::filesystem::remove(countersURL);
    // Nothing has changed since the last write, so this flush leaves the file absent.
    run(coordinator->flush());
    EXPECT_FALSE(std::filesystem::exists(countersURL));
}


TEST_F(FilterCoordinatorBooking, AFailingAuditHandlerCostsNoRecord) {
    start();
    ManagedPolicy policy = profile();
    policy.logDecisions = LogDecisions::all;
    run(coordinator->applyManagedPolicy(policy));
    // The handler throws on every audit line, yet all three records must still be booked.
    run(coordinator->setAuditHandler([](const AuditEvent&) { throw std::runtime_error("journal gone"); }));
    run(coordinator->recordAll({{flowTo("a.example"), Verdict::allow, kUserRule, std::nullopt},
                                {flowTo("b.example"), Verdict::deny, kUserRule, std::nullopt},
                                {flowTo("c.example"), Verdict::allow, kUserRule, std::nullopt}}));
    EXPECT_EQ(run(coordinator->recentHistory(10)).size(), 3u);
}

// The history works on an executor of its own that the test runs when it
// chooses, so a write can be caught on its way to the file.
struct FilterCoordinatorSlowHistory : CoordinatorTest {
    // Runs only when the test polls it, so the store's work waits until then.
    asio::io_context historyIo;

    FilterCoordinatorSlowHistory() {
        // Replaces the fixture's store with one whose work is queued on historyIo; the path and
        // limits are given here.
        history = std::make_shared<HistoryStore>(historyIo.get_executor(), dir.path / "data" / "history.jsonl",
                                                 HistoryStore::Limits::withRetentionDays(30, 200000, 100000000), time);
    }
    // The coordinator goes before the store it uses, and both go before historyIo, a member of
    // this fixture. Otherwise the base's members would outlive the io_context their work was
    // queued on.
    ~FilterCoordinatorSlowHistory() override {
        coordinator.reset();
        history.reset();
    }
};

TEST_F(FilterCoordinatorSlowHistory, AFlushReturnsOnlyOnceTheBatchAnEarlierFlushTookIsWritten) {
    start();
    // The threshold starts a flush that takes the whole buffer and waits for
    // the store; the last flush of a stop comes while it waits.
    std::vector<FilterCoordinator::Decided> flows;
    for (std::size_t i = 0; i < FilterCoordinator::flushThreshold; ++i)
        flows.push_back({flowTo("h" + std::to_string(i) + ".example"), Verdict::allow, kUserRule, std::nullopt});
    // Exactly flushThreshold records start a flush that takes the whole buffer and then waits on
    // historyIo.
    run(coordinator->recordAll(std::move(flows)));
    auto last = begin(coordinator->flush());
    // The later flush cannot finish while the batch the earlier one took is still unwritten.
    EXPECT_FALSE(ready(last));

    for (int i = 0; i < 10 && !ready(last); ++i) {
        // poll returns once no work is left, and restart is needed before the io_context can be
        // polled again. Ten turns bound the wait.
        historyIo.restart();
        historyIo.poll();
        settle();
    }
    ASSERT_TRUE(ready(last));
    last.get();
    const std::string written = readFile(history->url());
    // One line per record: all flushThreshold records are in the file once the later flush is
    // ready.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'),
              static_cast<std::ptrdiff_t>(FilterCoordinator::flushThreshold));
}

TEST_F(FilterCoordinatorSlowHistory, BookingsWaitForTheFileOnceTheirBacklogIsFull) {
    start();
    const auto batch = [&](std::size_t first) {
        std::vector<FilterCoordinator::Decided> flows;
        for (std::size_t i = first; i < first + FilterCoordinator::flushThreshold; ++i)
            flows.push_back({flowTo("h" + std::to_string(i) + ".example"), Verdict::allow, kUserRule, std::nullopt});
        return flows;
    };
    // The first batch's flush takes it to the store, which does not write
    // yet; the bookings behind it are taken at once up to the backlog.
    std::size_t booked = 0;
    std::future<void> stuck;
    // Whole batches are booked until one does not finish at once. The bound ends the loop one
    // batch past the point where a wait is expected.
    while (booked <= FilterCoordinator::bookingBacklog + FilterCoordinator::flushThreshold) {
        auto next = begin(coordinator->recordAll(batch(booked)));
        booked += FilterCoordinator::flushThreshold;
        if (!ready(next)) {
            stuck = std::move(next);
            break;
        }
    }
    ASSERT_TRUE(stuck.valid()) << "the bookings never waited for the file";
    // The batch that had to wait is the one that brings the total to flushThreshold +
    // bookingBacklog.
    EXPECT_EQ(booked, FilterCoordinator::flushThreshold + FilterCoordinator::bookingBacklog);

    // Once the store writes, the waiting booking is done and nothing is lost.
    for (int i = 0; i < 10 && !ready(stuck); ++i) {
        historyIo.restart();
        historyIo.poll();
        settle();
    }
    ASSERT_TRUE(ready(stuck));
    // A final flush writes whatever the waiting booking left in the buffer.
    auto last = begin(coordinator->flush());
    for (int i = 0; i < 10 && !ready(last); ++i) {
        historyIo.restart();
        historyIo.poll();
        settle();
    }
    ASSERT_TRUE(ready(last));
    const std::string written = readFile(history->url());
    // Every booked record, including those of the batch that waited, is in the file.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), static_cast<std::ptrdiff_t>(booked));
}

TEST_F(FilterCoordinatorSlowHistory, TheBacklogOfASlowWriteGoesToTheFileWithoutASecondCopyOfIt) {
    // Large blocks come fresh from the system, as in the daemon, so what a
    // flush allocates shows in the resident peak and is not hidden in
    // memory an earlier test left free.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    start();
    // A first batch's flush waits for the store (a prune, in the daemon);
    // the backlog piles up behind it.
    std::size_t booked = 0;
    while (booked < FilterCoordinator::bookingBacklog + FilterCoordinator::flushThreshold) {
        std::vector<FilterCoordinator::Decided> flows;
        for (std::size_t i = 0; i < FilterCoordinator::flushThreshold; ++i, ++booked)
            flows.push_back(
                {flowTo("h" + std::to_string(booked) + ".example"), Verdict::allow, kUserRule, std::nullopt});
        auto next = begin(coordinator->recordAll(std::move(flows)));
        if (!ready(next)) break;
    }
    ::malloc_trim(0);
    const auto before = residentPeak();
    // The resident peak must be readable and resettable, or the test is skipped.
    if (!before || !resetResidentPeak()) GTEST_SKIP() << "this system does not tell a process's resident peak";
    const auto start = residentPeak();
    auto last = begin(coordinator->flush());
    for (int i = 0; i < 10 && !ready(last); ++i) {
        historyIo.restart();
        historyIo.poll();
        settle();
    }
    ASSERT_TRUE(ready(last));
    const auto peak = residentPeak();
    const std::string written = readFile(history->url());
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), static_cast<std::ptrdiff_t>(booked));
    // Its records are resident already; the write may add a block of text,
    // never as much again as the records themselves.
    const auto backlog = static_cast<std::int64_t>(FilterCoordinator::bookingBacklog * sizeof(ConnectionRecord));
    EXPECT_LT(*peak - *start, backlog) << "resident peak rose by " << (*peak - *start) / 1024 << " KiB for "
                                       << FilterCoordinator::bookingBacklog << " records of " << backlog / 1024
                                       << " KiB";
}

} // namespace
} // namespace tervanquil

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// Flows decided elsewhere and left waiting for the coordinator to take them
// in: every operation that writes, counts, shows or clears the history, or
// changes what booking says, takes them in first.
struct FilterCoordinatorIntake : CoordinatorTest {
    std::vector<FilterCoordinator::Decided> waiting;
    // How many times the intake has run.
    int calls = 0;

    void leaveWaiting(const Flow& flow, Verdict verdict = Verdict::allow) {
        // Each waiting flow gets its own user-rule reason with a fresh ID.
        waiting.push_back({flow, verdict, Reason::rule(UUID::random(), RuleOrigin::user), std::nullopt});
    }
    void takeWaiting() {
        // The intake books everything waiting through recordAllNow. std::exchange leaves the list
        // empty, so a second call books nothing twice.
        coordinator->setIntake([this] {
            ++calls;
            coordinator->recordAllNow(std::exchange(waiting, {}));
        });
    }
};

TEST_F(FilterCoordinatorIntake, WhatWaitsIsBookedBeforeAnythingIsWrittenCountedOrShown) {
    struct Case {
        const char* operation;
        std::function<void(FilterCoordinatorIntake&)> run;
        std::function<void(FilterCoordinatorIntake&)> check;
    };
    // Each operation runs after one flow has been left waiting; the optional check then looks at
    // what became of that flow.
    const Case cases[] = {
        {"flowsDecided", [](auto& t) { EXPECT_EQ(t.run(t.coordinator->flowsDecided()), 1); }, {}},
        {"status", [](auto& t) { EXPECT_EQ(t.run(t.coordinator->status(false, "1")).flowsDecided, 1); }, {}},
        {"appCounts",
         [](auto& t) {
             const auto counts = t.run(t.coordinator->appCounts());
             ASSERT_EQ(counts.size(), 1u);
             EXPECT_EQ(counts[0].hits, 1);
         },
         {}},
        {"recentHistory", [](auto& t) { EXPECT_EQ(t.run(t.coordinator->recentHistory(10)).size(), 1u); }, {}},
        {"flush",
         [](auto& t) { t.run(t.coordinator->flush()); },
         [](auto& t) { EXPECT_EQ(t.run(t.history->recent(10)).size(), 1u); }},
        {"clearHistory",
         [](auto& t) { t.run(t.coordinator->clearHistory()); },
         [](auto& t) {
             // Decided before the clear, cleared with it.
             EXPECT_TRUE(t.run(t.coordinator->recentHistory(10)).empty());
             EXPECT_TRUE(t.run(t.coordinator->appCounts()).empty());
         }},
        {"applyManagedPolicy",
         [](auto& t) {
             ManagedPolicy policy = profile();
             policy.logDecisions = LogDecisions::all;
             t.run(t.coordinator->applyManagedPolicy(policy));
         },
         [](auto& t) {
             // Booked under the policy it was decided under, which logged
             // no decisions.
             EXPECT_EQ(t.run(t.coordinator->flowsDecided()), 1);
             for (const auto& line : t.auditMessages()) EXPECT_FALSE(line.starts_with("allowed")) << line;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        start();
        // The files stay from case to case: each starts from an empty history.
        run(coordinator->clearHistory());
        audits.clear();
        calls = 0;
        takeWaiting();
        leaveWaiting(flowTo("a.example"));
        c.run(*this);
        // After every operation nothing may still be waiting, and the intake must have run at
        // least once.
        EXPECT_TRUE(waiting.empty());
        EXPECT_GE(calls, 1);
        if (c.check) c.check(*this);
    }
}

TEST_F(FilterCoordinatorIntake, AfterTheIntakeIsTakenAwayNothingCallsIt) {
    start();
    takeWaiting();
    // An empty function removes the intake, so the waiting flow stays unbooked: the count is 0 and
    // the intake is never called.
    coordinator->setIntake({});
    leaveWaiting(flowTo("a.example"));
    EXPECT_EQ(run(coordinator->flowsDecided()), 0);
    run(coordinator->flush());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(waiting.size(), 1u);
}

TEST_F(FilterCoordinatorIntake, ABookingIsHeardWhereItWritesAnAuditLineOrMayRaiseANotice) {
    const Reason managed = Reason::rule(UUID::random(), RuleOrigin::managed);
    const Reason user = Reason::rule(UUID::random(), RuleOrigin::user);
    struct Case {
        LogDecisions logged;
        bool blockMessage;
        Verdict verdict;
        Reason reason;
        bool heard;
    };
    // A booking is heard when the policy would audit it (a denial under denied, anything under
    // all). It is also heard when it is a denial that may raise a notice: a block message is set
    // and the reason is a managed rule, block-everything mode or managed no-prompt.
    const Case cases[] = {
        {LogDecisions::off, false, Verdict::deny, managed, false},
        {LogDecisions::off, false, Verdict::allow, user, false},
        {LogDecisions::denied, false, Verdict::deny, user, true},
        {LogDecisions::denied, false, Verdict::allow, user, false},
        {LogDecisions::all, false, Verdict::allow, user, true},
        {LogDecisions::off, true, Verdict::deny, managed, true},
        {LogDecisions::off, true, Verdict::deny, Reason::mode(FilterMode::Kind::blockEverything), true},
        {LogDecisions::off, true, Verdict::deny, Reason::managedNoPrompt(), true},
        // The user's own denials raise no notice.
        {LogDecisions::off, true, Verdict::deny, user, false},
        {LogDecisions::off, true, Verdict::allow, managed, false},
    };
    start();
    // Before any profile is applied, nothing is audited and no block message is set.
    EXPECT_FALSE(coordinator->bookingIsHeard(Verdict::deny, managed)) << "before any profile";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ManagedPolicy policy = profile();
        policy.logDecisions = c.logged;
        if (c.blockMessage) policy.blockMessage = "Blocked";
        run(coordinator->applyManagedPolicy(policy));
        EXPECT_EQ(coordinator->bookingIsHeard(c.verdict, c.reason), c.heard) << "case " << i;
    }
}

} // namespace
} // namespace tervanquil
