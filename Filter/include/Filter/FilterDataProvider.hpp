#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/FlowSource.hpp"
#include "Filter/ProcessInspector.hpp"

#include <TervanquilCore/Engine/FilterRuntime.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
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

    NewFlowVerdict newFlow(const NewFlow& flow) override;
    bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) override;

private:
    asio::awaitable<void> book(Flow flow, Decision decision);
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
};

} // namespace tervanquil
