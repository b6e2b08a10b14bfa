#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/FlowBooking.hpp"
#include "Filter/FlowSource.hpp"
#include "Filter/ProcessInspector.hpp"

#include <OrvCore/TimeSource.hpp>
#include <OrvCore/UnifiedLog.hpp>
#include <TervanquilCore/Engine/FilterRuntime.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// How much booking may fall behind deciding.
struct BookingLimits {
    // Decisions waiting for their booking or being booked. Past it, decided
    // flows are booked in counted records instead: one per program,
    // destination, verdict and reason, standing for every such flow until
    // the booking makes room (ConnectionRecord::flowCount). The flow path never
    // waits for the history: a reader held back lets the kernel's queue
    // fill, and a full queue drops every user's new flows.
    std::size_t heldBookings = 8192;
    // Counted records kept at once. Past it, a flow joins its program's
    // counted record for any destination (the destination left out), and
    // past twice it, it is only counted and logged.
    std::size_t countedRecords = 4096;
};

// Turns each decision of the engine into a verdict on a live flow. It decides
// at once from the decision state, answers allow, deny or pause without
// waiting, and leaves everything that touches the coordinator to tasks it
// starts once the source has acted on its answers (verdictsSent()); a paused
// flow is resumed by the task that resolved it. The data of flows a running
// capture wants goes into the capture.
//
// Where the booking takes waiting decisions in by itself
// (FlowBooking::takeWaitingFrom()), a decision nobody hears at once waits
// for it, or for a long run of others, rather than wake a thread: a new
// program's first connection then costs the wake-up of the thread that read
// its packet and nothing more.
class FilterDataProvider final : public FlowHandler {
public:
    // Every reference must outlive the tasks started on `executor`. `time`
    // (empty: the system's clock) dates the flows; `log` (empty: none) hears
    // of flows that went unbooked.
    FilterDataProvider(FilterRuntime& runtime, ProcessInspector& inspector, CaptureControl& capture,
                       FlowBooking& booking, FlowSource& source, asio::any_io_executor executor,
                       std::shared_ptr<const orv::TimeSource> time = nullptr,
                       std::shared_ptr<orv::UnifiedLogger> log = nullptr, BookingLimits limits = {});

    // Stops the booking's calls for what waits and books it first
    // (waitForBookings()), so the booking task does not outlive the provider
    // while the executor runs, and logs flows that went unbooked since the
    // last report.
    ~FilterDataProvider() override;

    NewFlowVerdict newFlow(const NewFlow& flow) override;
    bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) override;
    // Starts resolving the flows paused since the last call, and booking
    // the decisions handed over meanwhile.
    void verdictsSent() override;
    // The program files at known paths are looked up once for the flows read.
    void flowsRead() override;
    // A change at a dynamic loader's path.
    int changesToWaitOn() override;
    void waited(bool changed) override;

    // Starts what waits (verdictsSent()) and the booking of every decision
    // that waits to be taken in, then waits until every decision
    // handed over so far has reached the booking and every paused flow has
    // been resolved and resumed, or `limit` has passed; false when some
    // still wait. For a shutdown that flushes the history after the last
    // flow.
    bool waitForBookings(std::chrono::milliseconds limit);

    // Decisions waiting for their booking or being booked.
    std::size_t heldBookings() const;
    // Decided flows booked in counted records since the start.
    std::uint64_t countedFlows() const;
    // Decided flows that passed without a record: booking was behind and
    // the counted records at their bound.
    std::uint64_t unbookedFlows() const;

private:
    // A paused flow waiting for its resolution; resumed under its id.
    struct Paused {
        Flow flow;
        std::optional<std::vector<Rule>> conflict;
    };

    // Starts the booking job (bookWhatWaits()) on the booking's executor;
    // only after claimDrain() said so.
    void wakeBooking();
    // Books what waits, in the order the flows were decided, until nothing
    // does. At most one runs at a time; it ends when the list is empty, and
    // the flow path starts it again when the list fills from empty.
    void bookWhatWaits();
    // The booking's intake: books what waits unless a job does already.
    // On the booking's executor.
    void bookWaitingHere();
    // Once the history took a batch that found it behind: books on.
    asio::awaitable<void> catchUpThenBook();
    // The batch in booking is booked: room for more.
    void batchBooked();
    // True when no booking job runs, which now counts as running; with
    // bookingLock_ held.
    bool claimDrain();
    asio::awaitable<void> resolveAndResume(Paused paused);
    // Hands a decision to the booking, or to a counted record while the
    // booking is behind (BookingLimits).
    void hold(FilterCoordinator::Decided decided);
    // With bookingLock_ held: the decision joins its counted record.
    void count(FilterCoordinator::Decided& decided);
    // With bookingLock_ held.
    std::size_t heldNow() const { return pending_.size() + inBooking_; }
    void reportUnbooked();
    // Starts recording the flow when the running capture wants it.
    bool beginCapture(const NewFlow& source, const Flow& flow);

    FilterRuntime& runtime_;
    ProcessInspector& inspector_;
    CaptureControl& capture_;
    FlowBooking& booking_;
    FlowSource& source_;
    const asio::any_io_executor executor_;
    const std::shared_ptr<const orv::TimeSource> time_;
    const std::shared_ptr<orv::UnifiedLogger> log_;
    const BookingLimits limits_;
    // Whether the booking takes waiting decisions in by itself.
    bool takenIn_ = false;

    // Decisions waiting to be booked. The flow path only appends to the
    // list; the job that drains it starts once the verdicts are out, and
    // only when none is draining it already: a job for every flow would
    // cost the flow path a wake-up of another thread before each verdict.
    mutable std::mutex bookingLock_;
    std::condition_variable bookingsDone_;
    std::vector<FilterCoordinator::Decided> pending_;
    // The batch the booking job books; only the one job that runs touches
    // it (claimDrain()).
    std::vector<FilterCoordinator::Decided> batch_;
    std::size_t inBooking_ = 0; // the batch being booked, until the history took it
    bool draining_ = false;
    // A decision in pending_ whose booking is heard at once (an audit line,
    // a notice): it does not wait to be taken in.
    bool heardWaiting_ = false;
    // Callers of waitForBookings() waiting now: meanwhile nothing waits to
    // be taken in.
    std::size_t waitingForBookings_ = 0;
    // Tasks resolving a paused flow, counted until they resumed it.
    std::size_t resolving_ = 0;
    // Flows decided while the booking was behind, in the order their
    // counted records began, and where each record is by what it counts.
    // Handed to the booking, behind what waited before them, each time it
    // has booked a batch; the flows decided from then on wait behind them.
    std::vector<FilterCoordinator::Decided> counted_;
    std::unordered_map<std::string, std::size_t> countedIndex_;
    std::uint64_t countedFlows_ = 0;
    // Set when the booking fell behind; cleared once it makes room.
    bool behind_ = false;
    std::uint64_t unbooked_ = 0;
    std::uint64_t unbookedReported_ = 0;
    // Flows answered with pause whose resolution starts at the next
    // verdictsSent(): by then the source holds them, so the resume()
    // cannot come before the source knows the flow is waiting.
    std::vector<Paused> paused_;
};

} // namespace tervanquil
