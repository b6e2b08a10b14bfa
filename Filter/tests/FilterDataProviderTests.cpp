#include "Filter/FilterDataProvider.hpp"

#include "Filter/SimulatedFlowSource.hpp"
#include "FilterTestSupport.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>
#include <thread>

namespace tervanquil {
namespace {

const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";

// Keeps what the provider handed to the engine; resolves every question
// with `answer`. With a gate, the booking is behind (each batch stays held)
// and nothing is resolved until the test opens it (on the loop thread).
class FakeBooking : public FlowBooking {
public:
    explicit FakeBooking(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    asio::any_io_executor bookingExecutor() override { return executor_; }
    // Behind while the gate is closed.
    bool book(const std::vector<FilterCoordinator::Decided>& flows) override {
        {
            std::lock_guard guard(lock);
            booked.insert(booked.end(), flows.begin(), flows.end());
        }
        return gate && !open;
    }
    asio::awaitable<void> catchUp() override { co_await passGate(); }
    asio::awaitable<FilterCoordinator::Resolution> resolve(Flow flow,
                                                           std::optional<std::vector<Rule>> conflict) override {
        ++asked;
        co_await passGate();
        {
            std::lock_guard guard(lock);
            resolved.emplace_back(std::move(flow), std::move(conflict));
        }
        if (fails) throw std::runtime_error("engine failure");
        co_return FilterCoordinator::Resolution{answer, Reason::promptAnswer()};
    }

    void closeGate(asio::any_io_executor executor) {
        gate = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    }
    void openGate() {
        asio::post(gate->get_executor(), [this] {
            open = true;
            gate->cancel();
        });
    }
    std::size_t bookedCount() {
        std::lock_guard guard(lock);
        return booked.size();
    }

    std::unique_ptr<asio::steady_timer> gate;
    bool open = false; // the loop thread's
    std::mutex lock;
    std::vector<FilterCoordinator::Decided> booked;
    std::vector<std::pair<Flow, std::optional<std::vector<Rule>>>> resolved;
    Verdict answer = Verdict::deny;
    bool fails = false;
    std::atomic<int> asked{0}; // resolutions begun

private:
    const asio::any_io_executor executor_;
    asio::awaitable<void> passGate() {
        while (gate && !open) co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
};

// Log lines, as the daemon's flow category would get them.
struct RecordingLog final : orv::UnifiedLogger {
    bool isEnabled(orv::UnifiedLogType) const override { return true; }
    void write(orv::UnifiedLogType, std::string_view message) override {
        std::lock_guard guard(lock);
        lines.emplace_back(message);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// A source that only keeps the resume() calls it gets.
class ResumeLog : public FlowSource {
public:
    void start(FlowHandler&) override {}
    void stop() override {}
    void resume(const UUID& id, Verdict verdict) override {
        std::lock_guard guard(lock_);
        resumed_.emplace_back(id, verdict);
        changed_.notify_all();
    }
    std::vector<std::pair<UUID, Verdict>> waitFor(std::size_t count) {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return resumed_.size() >= count; });
        return resumed_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<UUID, Verdict>> resumed_;
};

class ProviderTest : public ::testing::Test {
protected:
    ProviderTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~ProviderTest() override {
        work_.reset();
        thread_.join();
    }

    // Runs the flows through a provider over a simulated source and waits
    // until every flow has its final verdict and every task has run.
    std::vector<SimulatedFlowSource::Outcome> run(const std::string& flowFile) {
        SimulatedFlowSource source(parseFlowFile(flowFile));
        FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(), time_);
        source.start(provider);
        EXPECT_TRUE(source.waitUntilSettled(std::chrono::seconds(10)));
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        drain();
        return source.outcomes();
    }

    // Waits until the tasks started so far have run.
    void drain() {
        std::promise<void> drained;
        asio::post(io_, [&] { drained.set_value(); });
        drained.get_future().wait();
    }

    static std::string flowTo(const char* host, const char* extra = "") {
        return std::string(R"({"pid": 10, "executable": "/usr/bin/app", "uid": 1000, "host": ")") + host +
               R"(", "address": "192.0.2.7", "port": 443)" + extra + "}\n";
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<orv::SimulatedTime> time_ =
        std::make_shared<orv::SimulatedTime>(Date{} + std::chrono::hours(1000), 100);
    FilterRuntime runtime_{time_};
    ProcessInspector inspector_{std::make_shared<PackageIndex>(PackageIndex::build(fixture, {}))};
    TempDir dir_;
    CaptureControl capture_{dir_.path, time_};
    FakeBooking booking_{io_.get_executor()};
};

TEST_F(ProviderTest, DecidedFlowsAreAnsweredAtOnceAndBookedByATask) {
    struct Case { FilterMode mode; NewFlowVerdict::Kind first; Verdict verdict; };
    const Case cases[] = {
        {FilterMode::monitorOnly(), NewFlowVerdict::Kind::allow, Verdict::allow},
        {FilterMode::allowEverything(), NewFlowVerdict::Kind::allow, Verdict::allow},
        {FilterMode::blockEverything(), NewFlowVerdict::Kind::deny, Verdict::deny},
    };
    for (const auto& c : cases) {
        booking_.booked.clear();
        runtime_.update(c.mode);
        auto outcomes = run(flowTo("example.com"));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first.kind, c.first);
        EXPECT_FALSE(outcomes[0].first.inspectData);
        ASSERT_EQ(booking_.booked.size(), 1u);
        const auto& booked = booking_.booked[0];
        EXPECT_EQ(booked.verdict, c.verdict);
        EXPECT_EQ(booked.reason, Reason::mode(c.mode.kind));
        EXPECT_EQ(booked.flow.process.path, "/usr/bin/app");
        EXPECT_EQ(booked.flow.destination, Destination("example.com", "192.0.2.7", 443));
        // One identifier per flow: the history names it as the source does.
        EXPECT_EQ(booked.flow.id, outcomes[0].id);
        EXPECT_TRUE(booking_.resolved.empty());
    }
}

TEST_F(ProviderTest, FlowsThatNeedTheUserArePausedAndResumedWithTheResolvedVerdict) {
    runtime_.update(FilterMode::ask());
    booking_.answer = Verdict::allow;
    auto outcomes = run(flowTo("a.example") + flowTo("a.example"));
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.first.kind, NewFlowVerdict::Kind::pause);
        EXPECT_EQ(outcome.final, Verdict::allow);
        EXPECT_EQ(outcome.bytesInspected, 0u); // a resumed flow is never inspected
    }
    ASSERT_EQ(booking_.resolved.size(), 2u);
    EXPECT_EQ(booking_.resolved[0].second, std::nullopt); // no rule decided: a prompt, not a conflict
    EXPECT_EQ(booking_.resolved[0].first.id, outcomes[0].id);
    EXPECT_TRUE(booking_.booked.empty()); // resolving books on its own
}

TEST_F(ProviderTest, APausedFlowIsResolvedOnlyOnceTheSourceHasActedOnThePause) {
    runtime_.update(FilterMode::ask());
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor());
    NewFlow flow = parseFlowFile(flowTo("a.example")).at(0).flow;
    flow.id = UUID::random();
    EXPECT_EQ(provider.newFlow(flow), NewFlowVerdict::pause());
    drain();
    EXPECT_TRUE(booking_.resolved.empty()) << "the source does not hold the flow before verdictsSent()";

    provider.verdictsSent();
    const auto resumed = source.waitFor(1);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], (std::pair{flow.id, Verdict::deny}));
}

TEST_F(ProviderTest, AFailedResolutionRefusesTheFlowInsteadOfHoldingIt) {
    runtime_.update(FilterMode::ask());
    booking_.fails = true;
    auto outcomes = run(flowTo("a.example"));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].final, Verdict::deny);
}

TEST_F(ProviderTest, ARunningCaptureRecordsTheDataOfTheFlowsItWants) {
    runtime_.update(FilterMode::monitorOnly());
    CaptureRequest request;
    request.id = UUID::random();
    request.app = AppMatch::path("/usr/bin/app");
    request.destination = DestinationMatch::host("wanted.example");
    request.startedAt = Date{} + std::chrono::hours(1000);
    request.duration = 300;
    request.maxBytes = 4096;
    ASSERT_TRUE(capture_.start(request).ok);

    auto outcomes = run(flowTo("wanted.example", R"(, "send": "hello", "receive": "world!")") +
                        flowTo("other.example", R"(, "send": "hello")"));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].first.inspectData);
    EXPECT_EQ(outcomes[0].bytesInspected, 11u);
    EXPECT_FALSE(outcomes[1].first.inspectData);
    auto status = capture_.status();
    EXPECT_EQ(status->connections, 1);
    EXPECT_EQ(status->bytes, 11);
}

NewFlow flowFor(const std::string& host, const std::string& executable = "/usr/bin/app") {
    NewFlow flow = parseFlowFile(R"({"pid": 10, "executable": ")" + executable + R"(", "uid": 1000, "host": ")" + host +
                                 R"(", "address": "192.0.2.7", "port": 443})"
                                 "\n")
                       .at(0)
                       .flow;
    flow.id = UUID::random();
    return flow;
}

TEST_F(ProviderTest, AnIsolatedFlowIsBookedByOneJobOnTheBookingExecutor) {
    // Each handler the executor runs is a wake-up of one of the daemon's
    // threads for a flow that came alone: one job books it, with no hop to
    // another executor and no timer left behind.
    runtime_.update(FilterMode::blockEverything());
    asio::io_context loop;
    FakeBooking booking(loop.get_executor());
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking, source, loop.get_executor(), time_);
    const auto handlersRun = [&] {
        loop.restart();
        return loop.poll();
    };
    for (int flow = 0; flow < 3; ++flow) {
        EXPECT_EQ(provider.newFlow(flowFor("h" + std::to_string(flow) + ".example")), NewFlowVerdict::deny());
        EXPECT_EQ(handlersRun(), 0u) << "nothing is booked before the verdict is out";
        provider.verdictsSent();
        EXPECT_EQ(handlersRun(), 1u);
        EXPECT_EQ(booking.bookedCount(), static_cast<std::size_t>(flow + 1));
        EXPECT_EQ(provider.heldBookings(), 0u);
    }
    // Flows decided in one go are booked by one job too.
    for (int flow = 0; flow < 50; ++flow) provider.newFlow(flowFor("many.example"));
    provider.verdictsSent();
    provider.verdictsSent();
    EXPECT_EQ(handlersRun(), 1u);
    EXPECT_EQ(booking.bookedCount(), 53u);
    EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(0)));
}

// A booking that takes waiting decisions in when the test says, as the
// coordinator does before it writes or shows the history; it hears denials.
class TakingBooking : public FakeBooking {
public:
    using FakeBooking::FakeBooking;
    bool takeWaitingFrom(std::function<void()> bookWaiting) override {
        intake = std::move(bookWaiting);
        return true;
    }
    bool bookingIsHeard(const FilterCoordinator::Decided& flow) override { return flow.verdict == Verdict::deny; }
    std::vector<std::string> bookedHosts() {
        std::lock_guard guard(lock);
        std::vector<std::string> hosts;
        for (const auto& decided : booked) hosts.push_back(decided.flow.destination.host.value_or(""));
        return hosts;
    }
    std::function<void()> intake;
};

TEST_F(ProviderTest, DecisionsNobodyHearsWaitToBeTakenInWithoutAJobOfTheirOwn) {
    // Each handler the executor runs is a wake-up of one of the daemon's
    // threads.
    asio::io_context loop;
    TakingBooking booking(loop.get_executor());
    ResumeLog source;
    const auto handlersRun = [&] {
        loop.restart();
        return loop.poll();
    };
    {
        FilterDataProvider provider(runtime_, inspector_, capture_, booking, source, loop.get_executor(), time_);
        ASSERT_TRUE(booking.intake);
        const auto decide = [&](FilterMode mode, const std::string& host) {
            runtime_.update(mode);
            provider.newFlow(flowFor(host));
        };

        decide(FilterMode::monitorOnly(), "a.example");
        decide(FilterMode::monitorOnly(), "b.example");
        provider.verdictsSent();
        EXPECT_EQ(handlersRun(), 0u);
        EXPECT_EQ(provider.heldBookings(), 2u) << "they count against the bound while they wait";
        booking.intake(); // as on the booking's executor
        EXPECT_EQ(booking.bookedHosts(), (std::vector<std::string>{"a.example", "b.example"}));
        EXPECT_EQ(provider.heldBookings(), 0u);

        // A heard one is booked by a job at once, after those that waited
        // before it.
        decide(FilterMode::monitorOnly(), "c.example");
        decide(FilterMode::blockEverything(), "d.example");
        provider.verdictsSent();
        EXPECT_EQ(handlersRun(), 1u);
        EXPECT_EQ(booking.bookedCount(), 4u);
        EXPECT_EQ(booking.bookedHosts().back(), "d.example");

        // A long run does not wait for the intake either.
        for (int flow = 0; flow < 300; ++flow) decide(FilterMode::monitorOnly(), "many.example");
        provider.verdictsSent();
        EXPECT_GE(handlersRun(), 1u);
        booking.intake();
        EXPECT_EQ(booking.bookedCount(), 304u);

        // Waiting for the bookings, as a stop does, books what waits.
        decide(FilterMode::monitorOnly(), "last.example");
        EXPECT_FALSE(provider.waitForBookings(std::chrono::milliseconds(0)));
        EXPECT_EQ(handlersRun(), 1u);
        EXPECT_EQ(booking.bookedHosts().back(), "last.example");
        EXPECT_TRUE(provider.waitForBookings(std::chrono::milliseconds(0)));
    }
    EXPECT_FALSE(booking.intake) << "a provider that is gone is not called";
}

TEST_F(ProviderTest, WhileAStopWaitsForTheBookingsNewDecisionsDoNotWaitToBeTakenIn) {
    // A stop first waits for the paused flows while the source still reads:
    // a decision made meanwhile must not wait for an intake that nobody
    // calls any more.
    TakingBooking booking(io_.get_executor());
    booking.closeGate(io_.get_executor());
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking, source, io_.get_executor(), time_);
    runtime_.update(FilterMode::ask());
    EXPECT_EQ(provider.newFlow(flowFor("asked.example")), NewFlowVerdict::pause());
    auto waited = std::async(std::launch::async, [&] { return provider.waitForBookings(std::chrono::seconds(10)); });
    for (int i = 0; i < 10000 && booking.asked == 0; ++i) ::usleep(1000);
    ASSERT_EQ(booking.asked, 1) << "the stop's wait has begun";

    runtime_.update(FilterMode::monitorOnly());
    EXPECT_EQ(provider.newFlow(flowFor("meanwhile.example")), NewFlowVerdict::allow());
    provider.verdictsSent();
    booking.openGate();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(booking.bookedHosts(), (std::vector<std::string>{"meanwhile.example"}));
}

TEST_F(ProviderTest, BookingThatFallsBehindCountsFlowsInRecordsInsteadOfHoldingTheFlowPath) {
    runtime_.update(FilterMode::blockEverything());
    booking_.closeGate(io_.get_executor());
    ResumeLog source;
    auto log = std::make_shared<RecordingLog>();
    const BookingLimits limits{.heldBookings = 300, .countedRecords = 2};
    // Past the bound, in order: flows that share a program and destination
    // share a record; past the counted records' bound, a program's flows to
    // other destinations share its record for any destination; past twice
    // that, flows are only counted and logged.
    struct Case {
        std::string executable;
        std::string host; // empty: a destination of its own for each flow
        int flows;
        std::optional<std::int64_t> count; // of its record; none: no record
        std::optional<Destination> destination;
    };
    const Destination anywhere;
    const Case cases[] = {
        {"/usr/bin/app", "a.example", 200, 200, Destination("a.example", "192.0.2.7", 443)},
        {"/usr/bin/app", "b.example", 100, 100, Destination("b.example", "192.0.2.7", 443)},
        {"/usr/bin/app", "", 50, 50, anywhere},
        {"/usr/bin/other", "", 30, 30, anywhere},
        {"/usr/bin/third", "", 20, std::nullopt, std::nullopt},
    };
    {
        FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(), time_, log,
                                    limits);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(provider.newFlow(flowFor("h" + std::to_string(i) + ".example")), NewFlowVerdict::deny());
        EXPECT_EQ(provider.heldBookings(), limits.heldBookings);
        int other = 0;
        for (const auto& c : cases) {
            for (int i = 0; i < c.flows; ++i) {
                const std::string host = c.host.empty() ? "d" + std::to_string(other++) + ".example" : c.host;
                // Still decided at once: a history that is behind costs
                // records their detail, never the verdict or the reader's time.
                ASSERT_EQ(provider.newFlow(flowFor(host, c.executable)), NewFlowVerdict::deny());
            }
        }
        EXPECT_EQ(provider.heldBookings(), limits.heldBookings) << "counted records are not held bookings";
        EXPECT_EQ(provider.countedFlows(), 380u);
        EXPECT_EQ(provider.unbookedFlows(), 20u);

        booking_.openGate();
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        ASSERT_EQ(booking_.bookedCount(), 304u) << "the flows within the bound, then one record for each row";
        for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(booking_.booked[i].count, 1);
        std::size_t at = 300;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.executable + " " + c.host);
            if (!c.count) continue;
            const auto& record = booking_.booked[at++];
            EXPECT_EQ(record.count, *c.count);
            EXPECT_EQ(record.flow.process.path, c.executable);
            EXPECT_EQ(record.flow.destination, *c.destination);
            EXPECT_EQ(record.verdict, Verdict::deny);
            EXPECT_EQ(record.reason, Reason::mode(FilterMode::Kind::blockEverything));
            EXPECT_TRUE(record.lastDate.has_value());
        }
        // Caught up: flows are booked one by one again.
        EXPECT_EQ(provider.newFlow(flowFor("after.example")), NewFlowVerdict::deny());
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        ASSERT_EQ(booking_.bookedCount(), 305u);
        EXPECT_EQ(booking_.booked.back().count, 1);
    }
    std::lock_guard guard(log->lock);
    EXPECT_EQ(log->lines, (std::vector<std::string>{
                              "20 decided flows got their verdict without a record while booking was behind"}));
}

TEST_F(ProviderTest, WaitingForBookingsIncludesPausedFlowsUntilTheyAreResumed) {
    runtime_.update(FilterMode::ask());
    booking_.closeGate(io_.get_executor());
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor());
    const NewFlow flow = flowFor("a.example");
    EXPECT_EQ(provider.newFlow(flow), NewFlowVerdict::pause());
    EXPECT_FALSE(provider.waitForBookings(std::chrono::milliseconds(0))) << "its resolution has not even begun";
    drain();
    EXPECT_FALSE(provider.waitForBookings(std::chrono::milliseconds(0))) << "it is being resolved";

    booking_.openGate();
    EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
    EXPECT_EQ(source.waitFor(1), (std::vector<std::pair<UUID, Verdict>>{{flow.id, Verdict::deny}}));
}

// A flow to an address whose name the source may have lost (one of the
// names a user's waiting questions asked for) is never allowed for want of
// the rule that denies one of them: where that name would have had it
// denied, it takes the fallback of a question nobody answered. Where none of
// the names could change the verdict (no such rule applies to it, the mode
// denies it, or monitoring lets everything through), it stays as it was.
TEST_F(ProviderTest, AFlowWhoseNameMayBeLostIsNotAllowedForWantOfARuleByName) {
    const auto rule = [](Verdict verdict, DestinationMatch destination, std::optional<std::int64_t> port,
                         AppMatch app = AppMatch::any()) {
        Rule made;
        made.id = UUID::random();
        made.verdict = verdict;
        made.app = std::move(app);
        made.destination = std::move(destination);
        made.port = port;
        return made;
    };
    const Rule denyTheDomain = rule(Verdict::deny, DestinationMatch::domain("svc.example"), 443);
    const Rule allowTheApp = rule(Verdict::allow, DestinationMatch::anything(), std::nullopt, AppMatch::path("/usr/bin/app"));
    const Rule denyTheDomainToTheApp =
        rule(Verdict::deny, DestinationMatch::domain("svc.example"), std::nullopt, AppMatch::path("/usr/bin/app"));
    struct Case {
        const char* what;
        FilterMode mode;
        std::vector<Rule> rules;
        std::vector<std::string> lost;
        Verdict fallback;
        NewFlowVerdict::Kind expected;
        Reason reason;
        bool more = false; // more names may be lost than `lost`
    };
    const Case cases[] = {
        {"block list, name not lost", FilterMode::blockList(), {denyTheDomain}, {}, Verdict::deny,
         NewFlowVerdict::Kind::allow, Reason::mode(FilterMode::Kind::blockList)},
        {"block list, lost", FilterMode::blockList(), {denyTheDomain}, {"other.example", "www.svc.example"}, Verdict::deny,
         NewFlowVerdict::Kind::deny, Reason::promptTimeout()},
        {"block list, lost, the fallback allows", FilterMode::blockList(), {denyTheDomain}, {"www.svc.example"}, Verdict::allow,
         NewFlowVerdict::Kind::allow, Reason::promptTimeout()},
        {"block list, lost, the name rule is for another port", FilterMode::blockList(),
         {rule(Verdict::deny, DestinationMatch::domain("svc.example"), 80)}, {"www.svc.example"}, Verdict::deny,
         NewFlowVerdict::Kind::allow, Reason::mode(FilterMode::Kind::blockList)},
        {"block list, lost names no rule denies", FilterMode::blockList(), {denyTheDomain}, {"other.example"},
         Verdict::deny, NewFlowVerdict::Kind::allow, Reason::mode(FilterMode::Kind::blockList)},
        {"ask, lost, a rule for the app that the name rule outranks", FilterMode::ask(), {allowTheApp, denyTheDomainToTheApp},
         {"www.svc.example"}, Verdict::deny, NewFlowVerdict::Kind::deny, Reason::promptTimeout()},
        {"block everything, lost", FilterMode::blockEverything(), {denyTheDomain}, {"www.svc.example"}, Verdict::allow,
         NewFlowVerdict::Kind::deny, Reason::mode(FilterMode::Kind::blockEverything)},
        {"monitor only, lost", FilterMode::monitorOnly(), {denyTheDomain}, {"www.svc.example"}, Verdict::deny,
         NewFlowVerdict::Kind::allow, Reason::mode(FilterMode::Kind::monitorOnly)},
        // More lost than named: none of those named clears the flow.
        {"block list, more lost than named", FilterMode::blockList(), {denyTheDomain}, {"other.example"}, Verdict::deny,
         NewFlowVerdict::Kind::deny, Reason::promptTimeout(), true},
        {"block list, more lost than named, none named", FilterMode::blockList(), {denyTheDomain}, {}, Verdict::deny,
         NewFlowVerdict::Kind::deny, Reason::promptTimeout(), true},
        {"block everything, more lost than named", FilterMode::blockEverything(), {denyTheDomain}, {}, Verdict::allow,
         NewFlowVerdict::Kind::deny, Reason::mode(FilterMode::Kind::blockEverything), true},
        {"monitor only, more lost than named", FilterMode::monitorOnly(), {denyTheDomain}, {}, Verdict::deny,
         NewFlowVerdict::Kind::allow, Reason::mode(FilterMode::Kind::monitorOnly), true},
    };
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(), time_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        booking_.booked.clear();
        runtime_.update(c.mode);
        runtime_.update(c.rules);
        runtime_.update(PromptPolicy(60, c.fallback));
        NewFlow flow = flowFor("a.example");
        flow.remoteHostName.reset();
        flow.lostHostNames = c.lost;
        flow.moreHostNamesLost = c.more;
        EXPECT_EQ(provider.newFlow(flow).kind, c.expected);
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        drain();
        ASSERT_EQ(booking_.booked.size(), 1u);
        EXPECT_EQ(booking_.booked[0].reason, c.reason);
        EXPECT_FALSE(booking_.booked[0].flow.destination.host) << "booked under a name it may have";
    }
}

// A flow named only by the system's lookup (any user can have the
// machine's resolver learn a name of a shared address) while a name of its
// user's own may be lost: decided under both. A lost name that would have
// had it denied sends it to the fallback; a system name a rule denies keeps
// it denied, even where the fallback would allow it. Booked under the
// system's name either way.
TEST_F(ProviderTest, AFlowNamedByTheSystemIsStillDecidedUnderItsUsersLostNames) {
    const auto denied = [](const char* domain) {
        Rule rule;
        rule.id = UUID::random();
        rule.verdict = Verdict::deny;
        rule.app = AppMatch::any();
        rule.destination = DestinationMatch::domain(domain);
        rule.port = 443;
        return rule;
    };
    struct Case {
        const char* what;
        Rule rule;
        Verdict fallback;
        NewFlowVerdict::Kind expected;
        Reason::Kind reason;
    };
    const Case cases[] = {
        {"a lost name is denied", denied("svc.example"), Verdict::deny, NewFlowVerdict::Kind::deny,
         Reason::Kind::promptTimeout},
        {"the system's name is denied", denied("other.example"), Verdict::allow, NewFlowVerdict::Kind::deny,
         Reason::Kind::rule},
        {"neither is denied", denied("third.example"), Verdict::deny, NewFlowVerdict::Kind::allow,
         Reason::Kind::mode},
    };
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(), time_);
    runtime_.update(FilterMode::blockList());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        booking_.booked.clear();
        runtime_.update(std::vector<Rule>{c.rule});
        runtime_.update(PromptPolicy(60, c.fallback));
        NewFlow flow = flowFor("h1.other.example");
        flow.lostHostNames = {"www.svc.example"};
        EXPECT_EQ(provider.newFlow(flow).kind, c.expected);
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        drain();
        ASSERT_EQ(booking_.booked.size(), 1u);
        EXPECT_EQ(booking_.booked[0].reason.kind, c.reason);
        EXPECT_EQ(booking_.booked[0].flow.destination.host.value_or(""), "h1.other.example");
    }
}

TEST_F(ProviderTest, AFlowWhoseProgramWasNotFoundIsNotAllowedForWantOfItsProgramsRule) {
    Rule allowAnyApp;
    allowAnyApp.id = UUID::random();
    allowAnyApp.verdict = Verdict::allow;
    allowAnyApp.app = AppMatch::any();
    allowAnyApp.destination = DestinationMatch::anything();
    allowAnyApp.port = 443;
    Rule denyAnyApp = allowAnyApp;
    denyAnyApp.id = UUID::random();
    denyAnyApp.verdict = Verdict::deny;
    struct Case {
        const char* what;
        FilterMode mode;
        std::vector<Rule> rules;
        Verdict fallback;
        bool notFound;
        NewFlowVerdict::Kind expected;
        Reason::Kind reason;
    };
    const Case cases[] = {
        {"block list", FilterMode::blockList(), {}, Verdict::deny, true, NewFlowVerdict::Kind::deny,
         Reason::Kind::promptTimeout},
        {"block list, the fallback allows", FilterMode::blockList(), {}, Verdict::allow, true,
         NewFlowVerdict::Kind::allow, Reason::Kind::promptTimeout},
        {"a rule for any program allows", FilterMode::blockList(), {allowAnyApp}, Verdict::deny, true,
         NewFlowVerdict::Kind::deny, Reason::Kind::promptTimeout},
        {"a rule for any program denies", FilterMode::blockList(), {denyAnyApp}, Verdict::allow, true,
         NewFlowVerdict::Kind::deny, Reason::Kind::rule},
        {"ask: nobody is asked about a program not found", FilterMode::ask(), {}, Verdict::deny, true,
         NewFlowVerdict::Kind::deny, Reason::Kind::promptTimeout},
        {"block everything", FilterMode::blockEverything(), {}, Verdict::allow, true, NewFlowVerdict::Kind::deny,
         Reason::Kind::mode},
        {"monitor only", FilterMode::monitorOnly(), {}, Verdict::deny, true, NewFlowVerdict::Kind::allow,
         Reason::Kind::mode},
        {"block list, a flow whose socket was gone", FilterMode::blockList(), {}, Verdict::deny, false,
         NewFlowVerdict::Kind::allow, Reason::Kind::mode},
    };
    ResumeLog source;
    FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(), time_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        booking_.booked.clear();
        runtime_.update(c.mode);
        runtime_.update(c.rules);
        runtime_.update(PromptPolicy(60, c.fallback));
        NewFlow flow = flowFor("a.example");
        flow.declaredProcess.reset();
        flow.token.reset();
        flow.programNotFound = c.notFound;
        EXPECT_EQ(provider.newFlow(flow).kind, c.expected);
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        drain();
        ASSERT_EQ(booking_.booked.size(), 1u);
        EXPECT_EQ(booking_.booked[0].reason.kind, c.reason);
    }
    EXPECT_EQ(booking_.asked, 0);
}

} // namespace
} // namespace tervanquil

