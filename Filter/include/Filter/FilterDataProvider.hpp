#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/FlowSource.hpp"
#include "Filter/MakeFlow.hpp"
#include "Filter/ProcessInspector.hpp"

#include <TervanquilCore/Engine/FilterCoordinator.hpp>
#include <TervanquilCore/Engine/FilterRuntime.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tervanquil {

// The engine's work that the flow path hands to tasks: booking a decision,
// noting a denial, and resolving a flow that needs the user. The filter's
// context forwards each to the coordinator.
class FlowBooking {
public:
    virtual ~FlowBooking() = default;
    virtual asio::awaitable<void> record(Flow flow, Verdict verdict, Reason reason, std::optional<Verdict> wouldBe) = 0;
    virtual asio::awaitable<void> noteDenied(Flow flow, Reason reason) = 0;
    // Books flows in order: record(), then noteDenied() for a denied one.
    // One booking that fails does not keep the others from theirs.
    virtual asio::awaitable<void> recordAll(std::vector<FilterCoordinator::Decided> flows) {
        for (auto& decided : flows) {
            try {
                co_await record(decided.flow, decided.verdict, decided.reason, decided.wouldBe);
                if (decided.verdict == Verdict::deny) co_await noteDenied(decided.flow, decided.reason);
            } catch (...) {
            }
        }
    }
    // Asks the user (or applies the fallback) and books the outcome.
    // `conflict` holds the disagreeing rules, or is absent when no rule
    // decided.
    virtual asio::awaitable<Verdict> resolve(Flow flow, std::optional<std::vector<Rule>> conflict) = 0;
};

// Turns each decision of the engine into a verdict on a live flow. It decides
// at once from the decision state, answers allow, deny or pause without
// waiting, and starts tasks for everything that touches the coordinator; a
// paused flow is resumed by the task that resolved it. The data of flows a
// running capture wants goes into the capture.
class FilterDataProvider final : public FlowHandler {
public:
    using Clock = std::function<Date()>;

    // Every reference must outlive the tasks started on `executor`.
    FilterDataProvider(FilterRuntime& runtime, ProcessInspector& inspector, CaptureControl& capture,
                       FlowBooking& booking, FlowSource& source, asio::any_io_executor executor,
                       Clock clock = [] { return std::chrono::system_clock::now(); });

    // Books what still waits first (waitForBookings()), so the booking task
    // does not outlive the provider while the executor runs.
    ~FilterDataProvider() override;

    NewFlowVerdict newFlow(const NewFlow& flow) override;
    bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) override;
    // Starts booking the decisions handed over since the last call.
    void verdictsSent() override;

    // Starts booking whatever waits, then waits until every decision handed
    // over so far has reached the booking, or `limit` has passed; false when
    // some still wait. For a shutdown that flushes the history after the
    // last flow.
    bool waitForBookings(std::chrono::milliseconds limit);

private:
    // Books what waits, in the order the flows were decided, until nothing
    // does. At most one runs at a time.
    asio::awaitable<void> drainBookings();
    // True when no drainBookings() runs, which now counts as running; with
    // bookingLock_ held.
    bool claimDrain();
    asio::awaitable<void> resolveAndResume(UUID id, Flow flow, std::optional<std::vector<Rule>> conflict);
    // Starts recording the flow when the running capture wants it.
    bool beginCapture(const NewFlow& source, const Flow& flow);

    FilterRuntime& runtime_;
    ProcessInspector& inspector_;
    CaptureControl& capture_;
    FlowBooking& booking_;
    FlowSource& source_;
    const asio::any_io_executor executor_;
    const Clock clock_;
    FlowIds ids_;

    // Decisions waiting to be booked. The flow path only appends to the
    // list; a task that drains it starts once the verdicts are out, and only
    // when none is draining it already: a task for every flow would cost the
    // flow path a wake-up of the executor's threads before each verdict.
    std::mutex bookingLock_;
    std::condition_variable bookingsDone_;
    std::vector<FilterCoordinator::Decided> pending_;
    bool draining_ = false;
};

} // namespace tervanquil
