#pragma once

#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tervanquil {

// What replaying recorded connections against candidate rules would change.
struct SimulationResult {
    // One application's share of the replay.
    struct AppImpact {
        std::string id;   // the application key
        std::string name; // display name of the first record's process
        std::int64_t total = 0;
        std::int64_t denied = 0;
        std::int64_t wouldAsk = 0;
        std::vector<std::string> deniedDestinations; // at most 5, in the order first met

        bool operator==(const AppImpact&) const = default;
    };

    std::int64_t total = 0;
    std::int64_t allowed = 0;
    std::int64_t denied = 0;
    std::int64_t wouldAsk = 0;  // a prompt or a conflict
    std::int64_t conflicts = 0; // also counted in wouldAsk
    std::int64_t changed = 0;   // got a verdict other than the recorded one
    // Most denied first, then most asked, then most seen, then by name.
    std::vector<AppImpact> apps;

    // The applications that would see a denial or a question.
    std::vector<AppImpact> affectedApps() const;

    bool operator==(const SimulationResult&) const = default;
};

namespace RuleSimulation {

// Decides every record's flow again with the filter's own decision under the
// given rules, mode and lifeline switch, all at the one time `now`.
SimulationResult run(const std::vector<ConnectionRecord>& records, const std::vector<Rule>& rules,
                     const FilterMode& mode, bool lifeline, Date now);

} // namespace RuleSimulation

} // namespace tervanquil
