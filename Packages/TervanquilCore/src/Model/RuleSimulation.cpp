/*
 * Replays recorded connections against a rule list through FilterEngine::decide and tallies the
 * outcomes overall and per app. Each record counts as many times as its flow count. Apps are
 * grouped by appKey in first-seen order and then sorted by how much the rules affect them.
 */
#include "TervanquilCore/Model/RuleSimulation.hpp"

#include "TervanquilCore/Model/FilterEngine.hpp"

#include <algorithm>
#include <unordered_map>

namespace tervanquil {

namespace {

// Caps the distinct denied destinations kept per app. Denials beyond the cap still count in
// denied.
constexpr std::size_t kMaxDeniedDestinations = 5;

std::string destinationText(const Destination& destination) {
    // A host is preferred over an address, and "unknown" stands in when there is neither.
    std::string text = destination.host ? *destination.host : destination.address ? *destination.address : "unknown";
    if (destination.port) {
        // An IPv6 address is bracketed before its port, or its last group
        // reads as the port.
        if (text.find(':') != std::string::npos) text = "[" + text + "]";
        text += ":" + std::to_string(*destination.port);
    }
    return text;
}

} // namespace

std::vector<SimulationResult::AppImpact> SimulationResult::affectedApps() const {
    std::vector<AppImpact> affected;
    std::copy_if(apps.begin(), apps.end(), std::back_inserter(affected),
                 [](const AppImpact& app) { return app.denied > 0 || app.wouldAsk > 0; });
    return affected;
}

SimulationResult RuleSimulation::run(const std::vector<ConnectionRecord>& records, const std::vector<Rule>& rules,
                                     const FilterMode& mode, bool lifeline, Date now) {
    SimulationResult result;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& record : records) {
        // A record booked for several flows replays as that many connections.
        const std::int64_t flows = record.flows();
        const auto& process = record.flow.process;
        std::string key = process.appKey();
        // Records the app's index only the first time its key is seen. Later records of that app
        // update the same entry.
        auto [it, isNew] = position.try_emplace(key, result.apps.size());
        if (isNew) result.apps.push_back({key, process.displayName(), 0, 0, 0, {}});
        auto& app = result.apps[it->second];
        app.total += flows;
        result.total += flows;

        Decision decision = FilterEngine::decide(record.flow, mode, rules, lifeline, now);
        switch (decision.kind) {
        case Decision::Kind::conflict:
            result.conflicts += flows;
            // A conflict also counts as a prompt, so conflicts is always part of wouldAsk.
            [[fallthrough]];
        case Decision::Kind::needsPrompt:
            result.wouldAsk += flows;
            app.wouldAsk += flows;
            break;
        case Decision::Kind::verdict:
            if (decision.verdict == Verdict::deny) {
                result.denied += flows;
                app.denied += flows;
                std::string text = destinationText(record.flow.destination);
                auto& list = app.deniedDestinations;
                if (list.size() < kMaxDeniedDestinations && std::find(list.begin(), list.end(), text) == list.end())
                    list.push_back(std::move(text));
            } else {
                result.allowed += flows;
            }
            // Only verdicts count as changed, whether allow or deny. A prompt or a conflict never
            // adds to changed.
            if (decision.verdict != record.verdict) result.changed += flows;
            break;
        }
    }
    // Byte order of UTF-8 is the order of Unicode scalar values.
    std::stable_sort(result.apps.begin(), result.apps.end(), [](const auto& a, const auto& b) {
        if (a.denied != b.denied) return a.denied > b.denied;
        if (a.wouldAsk != b.wouldAsk) return a.wouldAsk > b.wouldAsk;
        if (a.total != b.total) return a.total > b.total;
        return a.name < b.name;
    });
    return result;
}

} // namespace tervanquil
