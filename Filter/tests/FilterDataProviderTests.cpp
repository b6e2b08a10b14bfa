#include "Filter/FilterDataProvider.hpp"

#include "Filter/SimulatedFlowSource.hpp"
#include "FilterTestSupport.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace tervanquil {
namespace {

const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";

// Keeps what the provider handed to the engine; resolves every question
// with `answer`.
class FakeBooking : public FlowBooking {
public:
    struct Booked {
        Flow flow;
        Verdict verdict;
        Reason reason;
        std::optional<Verdict> wouldBe;
    };

    asio::awaitable<void> record(Flow flow, Verdict verdict, Reason reason, std::optional<Verdict> wouldBe) override {
        std::lock_guard guard(lock);
        booked.push_back({std::move(flow), verdict, reason, wouldBe});
        co_return;
    }
    asio::awaitable<void> noteDenied(Flow flow, Reason) override {
        std::lock_guard guard(lock);
        denied.push_back(std::move(flow));
        co_return;
    }
    asio::awaitable<Verdict> resolve(Flow flow, std::optional<std::vector<Rule>> conflict) override {
        {
            std::lock_guard guard(lock);
            resolved.emplace_back(std::move(flow), std::move(conflict));
        }
        if (fails) throw std::runtime_error("engine failure");
        co_return answer;
    }

    std::mutex lock;
    std::vector<Booked> booked;
    std::vector<Flow> denied;
    std::vector<std::pair<Flow, std::optional<std::vector<Rule>>>> resolved;
    Verdict answer = Verdict::deny;
    bool fails = false;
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
        FilterDataProvider provider(runtime_, inspector_, capture_, booking_, source, io_.get_executor(),
                                    [] { return Date{} + std::chrono::hours(1000); });
        source.start(provider);
        EXPECT_TRUE(source.waitUntilSettled(std::chrono::seconds(10)));
        EXPECT_TRUE(provider.waitForBookings(std::chrono::seconds(10)));
        std::promise<void> drained;
        asio::post(io_, [&] { drained.set_value(); });
        drained.get_future().wait();
        return source.outcomes();
    }

    static std::string flowTo(const char* host, const char* extra = "") {
        return std::string(R"({"pid": 10, "executable": "/usr/bin/app", "uid": 1000, "host": ")") + host +
               R"(", "address": "192.0.2.7", "port": 443)" + extra + "}\n";
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    FilterRuntime runtime_{[] { return 100.0; }};
    ProcessInspector inspector_{std::make_shared<PackageIndex>(PackageIndex::build(fixture, {}))};
    TempDir dir_;
    CaptureControl capture_{dir_.path, [] { return Date{} + std::chrono::hours(1000); }};
    FakeBooking booking_;
};

TEST_F(ProviderTest, DecidedFlowsAreAnsweredAtOnceAndBookedByATask) {
    struct Case { FilterMode mode; NewFlowVerdict::Kind first; Verdict verdict; bool noted; };
    const Case cases[] = {
        {FilterMode::monitorOnly(), NewFlowVerdict::Kind::allow, Verdict::allow, false},
        {FilterMode::allowEverything(), NewFlowVerdict::Kind::allow, Verdict::allow, false},
        {FilterMode::blockEverything(), NewFlowVerdict::Kind::deny, Verdict::deny, true},
    };
    for (const auto& c : cases) {
        booking_.booked.clear();
        booking_.denied.clear();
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
        EXPECT_EQ(booking_.denied.size(), c.noted ? 1u : 0u);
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
    EXPECT_TRUE(booking_.booked.empty()); // resolving books on its own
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

} // namespace
} // namespace tervanquil
