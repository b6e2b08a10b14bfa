#pragma once

#include "Filter/FlowFile.hpp"
#include "Filter/FlowSource.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// A flow source that reads its flows from a file instead of the network, for
// the tests and for `tervanquil-filter --simulate FILE` (FlowFile.hpp).
//
// Hands its flows over one after another, in file order, on the thread that
// calls start(). Flows that are paused wait for resume(); stop() leaves them
// unresolved.
class SimulatedFlowSource final : public FlowSource {
public:
    // What became of one flow: the first answer and, once known, the final
    // verdict (at once for allow and deny, at resume() for a pause).
    struct Outcome {
        SimulatedFlow flow;
        UUID id;
        NewFlowVerdict first;
        std::optional<Verdict> final;
        std::size_t bytesInspected = 0;
    };

    explicit SimulatedFlowSource(std::vector<SimulatedFlow> flows);

    // Called once per flow when its final verdict is known, on the thread
    // that settled it (the one in start() or the one calling resume()).
    void onSettled(std::function<void(const Outcome&)> callback);

    void start(FlowHandler& handler) override;
    void stop() override;
    void resume(const UUID& id, Verdict verdict) override;

    // Waits until every flow handed over has its final verdict; false when
    // `limit` passed first.
    bool waitUntilSettled(std::chrono::milliseconds limit);

    std::vector<Outcome> outcomes() const;

    // One line for a person: what the flow was and what was decided.
    static std::string describe(const Outcome& outcome);

private:
    void settle(std::size_t index, std::unique_lock<std::mutex>& lock);

    const std::vector<SimulatedFlow> flows_;
    std::function<void(const Outcome&)> onSettled_;
    mutable std::mutex lock_;
    std::condition_variable settled_;
    bool stopped_ = false;
    std::vector<Outcome> outcomes_;
    std::unordered_map<UUID, std::size_t> held_; // paused flows only
    std::size_t unsettled_ = 0;
};

} // namespace tervanquil
