/*
 * Replays a fixed list of simulated flows through a FlowHandler and records an outcome for each.
 * start() gives each flow a fresh id, asks the handler for a first verdict, and feeds the send and
 * receive payloads when the handler allows the flow and asks to inspect data. Decided flows are
 * settled at once, while paused ones wait in held_ until resume() supplies their final verdict.
 * All shared state sits behind lock_, and settled_ wakes waitUntilSettled once the unsettled count
 * reaches zero.
 */
#include "Filter/SimulatedFlowSource.hpp"

#include "Filter/MakeFlow.hpp"

#include <TervanquilCore/Model/CountWords.hpp>

namespace tervanquil {

SimulatedFlowSource::SimulatedFlowSource(std::vector<SimulatedFlow> flows) : flows_(std::move(flows)) {}

void SimulatedFlowSource::onSettled(std::function<void(const Outcome&)> callback) {
    std::lock_guard guard(lock_);
    onSettled_ = std::move(callback);
}

// The caller must hold lock_ through lock. The outcome and callback are copied before unlocking,
// because outcomes_ may grow and reallocate afterwards. The callback then runs unlocked, so it may
// call back into this source without deadlocking.
void SimulatedFlowSource::settle(std::size_t index, std::unique_lock<std::mutex>& lock) {
    held_.erase(outcomes_[index].id);
    --unsettled_;
    Outcome outcome = outcomes_[index];
    auto callback = onSettled_;
    settled_.notify_all();
    lock.unlock();
    if (callback) callback(outcome);
}

void SimulatedFlowSource::start(FlowHandler& handler) {
    for (const auto& simulated : flows_) {
        NewFlow flow = simulated.flow;
        flow.id = UUID::random();
        // The outcome is later found by this index rather than by a reference, since other pushes
        // can move vector elements.
        std::size_t index;
        {
            std::lock_guard guard(lock_);
            // stop() only keeps later flows from starting; a flow already past this check still
            // runs to the end.
            if (stopped_) return;
            index = outcomes_.size();
            outcomes_.push_back({simulated, flow.id, {}, std::nullopt, 0});
            ++unsettled_;
        }

        // The handler is called without the lock held, so it may call resume() or outcomes() from
        // inside.
        NewFlowVerdict verdict = handler.newFlow(flow);

        std::size_t inspected = 0;
        // The inspected count sums the payloads handed over; a 5-byte send and a 3-byte receive
        // give 8, and absent or empty payloads add nothing.
        if (verdict.kind == NewFlowVerdict::Kind::allow && verdict.inspectData) {
            auto hand = [&](const std::optional<std::string>& payload, bool outbound) {
                if (!payload || payload->empty()) return;
                std::span bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
                handler.flowData(flow.id, outbound, bytes);
                inspected += payload->size();
            };
            hand(simulated.send, true);
            hand(simulated.receive, false);
        }
        {
            std::lock_guard guard(lock_);
            Outcome& outcome = outcomes_[index];
            outcome.first = verdict;
            outcome.bytesInspected = inspected;
            switch (verdict.kind) {
                case NewFlowVerdict::Kind::allow: outcome.final = Verdict::allow; break;
                case NewFlowVerdict::Kind::deny: outcome.final = Verdict::deny; break;
                // Held from here on: its resume() may come once the handler
                // hears that the verdicts are out.
                case NewFlowVerdict::Kind::pause: held_.emplace(flow.id, index); break;
            }
        }
        // Before a decided flow counts as settled, so that whoever waits for
        // that finds the handler's put-off work already started.
        handler.verdictsSent();

        std::unique_lock lock(lock_);
        // A paused flow stays unsettled, so waitUntilSettled keeps blocking until resume() arrives
        // for it.
        if (verdict.kind != NewFlowVerdict::Kind::pause) settle(index, lock);
    }
}

void SimulatedFlowSource::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

void SimulatedFlowSource::resume(const UUID& id, Verdict verdict) {
    std::unique_lock lock(lock_);
    auto it = held_.find(id);
    // Unknown or already-settled ids are ignored, so a repeated resume() has no effect.
    if (it == held_.end()) return;
    outcomes_[it->second].final = verdict;
    settle(it->second, lock);
}

bool SimulatedFlowSource::waitUntilSettled(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    // Returns false if the limit passes while some flow is still unsettled.
    return settled_.wait_for(lock, limit, [&] { return unsettled_ == 0; });
}

std::vector<SimulatedFlowSource::Outcome> SimulatedFlowSource::outcomes() const {
    std::lock_guard guard(lock_);
    return outcomes_;
}

std::string SimulatedFlowSource::describe(const Outcome& outcome) {
    const NewFlow& flow = outcome.flow.flow;
    std::string out = "line " + std::to_string(outcome.flow.line) + ": ";
    if (flow.declaredProcess) {
        out += flow.declaredProcess->executable + " (pid " + std::to_string(flow.declaredProcess->pid);
        if (flow.uid) out += ", uid " + std::to_string(*flow.uid);
        out += ")";
    }
    out += " to ";
    if (flow.remoteHostName) out += *flow.remoteHostName;
    if (flow.remote && flow.remote->kind == FlowEndpoint::Kind::address) {
        // With a host name, the address follows it in brackets; without one, the address stands
        // alone.
        out += flow.remoteHostName ? " [" + flow.remote->host + "]" : flow.remote->host;
    }
    if (!flow.remoteHostName && !flow.remote) out += "unknown";
    if (flow.remote && flow.remote->port != 0) out += " port " + std::to_string(flow.remote->port);
    out += " " + transportOf(flow.protocol).displayName() + ": ";

    auto word = [](Verdict verdict) { return verdict == Verdict::allow ? "allow" : "deny"; };
    // A flow that paused and was never resumed reads "paused, then unresolved".
    if (outcome.first.kind == NewFlowVerdict::Kind::pause) {
        out += "paused, then ";
        out += outcome.final ? word(*outcome.final) : "unresolved";
    } else {
        out += outcome.final ? word(*outcome.final) : "undecided";
    }
    if (outcome.bytesInspected > 0) out += ", " + counted(static_cast<std::int64_t>(outcome.bytesInspected), "byte", "bytes") + " inspected";
    return out;
}

} // namespace tervanquil
