#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/FlowBooking.hpp"
#include "Filter/FlowSource.hpp"
#include "Filter/ProcessInspector.hpp"

#include <OrvCore/TimeSource.hpp>
#include <TervanquilCore/Engine/FilterRuntime.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tervanquil {

// Turns each decision of the engine into a verdict on a live flow. It decides
// at once from the decision state, answers allow, deny or pause without
// waiting, and leaves everything that touches the coordinator to tasks it
// starts once the source has acted on its answers (verdictsSent()); a paused
// flow is resumed by the task that resolved it. The data of flows a running
// capture wants goes into the capture.
class FilterDataProvider final : public FlowHandler {
public:
    // Every reference must outlive the tasks started on `executor`. `time`
    // (empty: the system's clock) dates the flows.
    FilterDataProvider(FilterRuntime& runtime, ProcessInspector& inspector, CaptureControl& capture,
                       FlowBooking& booking, FlowSource& source, asio::any_io_executor executor,
                       std::shared_ptr<const orv::TimeSource> time = nullptr);

    // Books what still waits first (waitForBookings()), so the booking task
    // does not outlive the provider while the executor runs.
    ~FilterDataProvider() override;

    NewFlowVerdict newFlow(const NewFlow& flow) override;
    bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) override;
    // Starts resolving the flows paused since the last call, and booking
    // the decisions handed over meanwhile.
    void verdictsSent() override;

    // Starts what waits (verdictsSent()), then waits until every decision
    // handed over so far has reached the booking, or `limit` has passed;
    // false when some still wait. For a shutdown that flushes the history
    // after the last flow.
    bool waitForBookings(std::chrono::milliseconds limit);

private:
    // A paused flow waiting for its resolution; resumed under its id.
    struct Paused {
        Flow flow;
        std::optional<std::vector<Rule>> conflict;
    };

    // Books what waits, in the order the flows were decided, until nothing
    // does. At most one runs at a time.
    asio::awaitable<void> drainBookings();
    // True when no drainBookings() runs, which now counts as running; with
    // bookingLock_ held.
    bool claimDrain();
    asio::awaitable<void> resolveAndResume(Paused paused);
    // Starts recording the flow when the running capture wants it.
    bool beginCapture(const NewFlow& source, const Flow& flow);

    FilterRuntime& runtime_;
    ProcessInspector& inspector_;
    CaptureControl& capture_;
    FlowBooking& booking_;
    FlowSource& source_;
    const asio::any_io_executor executor_;
    const std::shared_ptr<const orv::TimeSource> time_;

    // Decisions waiting to be booked. The flow path only appends to the
    // list; a task that drains it starts once the verdicts are out, and only
    // when none is draining it already: a task for every flow would cost the
    // flow path a wake-up of the executor's threads before each verdict.
    std::mutex bookingLock_;
    std::condition_variable bookingsDone_;
    std::vector<FilterCoordinator::Decided> pending_;
    bool draining_ = false;
    // Flows answered with pause whose resolution starts at the next
    // verdictsSent(): by then the source holds them, so the resume()
    // cannot come before the source knows the flow is waiting.
    std::vector<Paused> paused_;
};

} // namespace tervanquil
