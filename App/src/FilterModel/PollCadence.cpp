/*
 * Picks which polls are full, and works out which wanted rules the current list lacks.
 */
#include "TervanquilApp/FilterModel/PollCadence.hpp"

#include <algorithm>

namespace tervanquil {

bool PollCadence::takeNextPoll(int watchers) {
    // A poll is full while anyone watches, when fullEvery is 1 or less, or on every fullEvery-th
    // tick counted from zero. Example: fullEvery 3 with no watchers gives full, quick, quick,
    // full.
    const bool full = watchers > 0 || intervals_.fullEvery <= 1 || tick_ % intervals_.fullEvery == 0;
    ++tick_;
    return full;
}

std::vector<Rule> rulesMissingFrom(const std::vector<Rule>& current, const std::vector<Rule>& wanted) {
    std::vector<Rule> missing;
    for (const Rule& rule : wanted) {
        // Same target and verdict make a rule present; notes are ignored.
        const bool present = std::any_of(current.begin(), current.end(), [&](const Rule& existing) {
            return existing.sameTarget(rule) && existing.verdict == rule.verdict;
        });
        if (!present) missing.push_back(rule);
    }
    return missing;
}

std::vector<Rule> defaultRulesMissingFrom(const std::vector<Rule>& current, const std::vector<Rule>& defaults) {
    // Each default pairs with a distinct current rule, first requiring equal notes and then not.
    // Example: defaults A(x) and A(y) with current A(y) give A(x) missing.
    std::vector<bool> taken(current.size(), false);
    std::vector<bool> found(defaults.size(), false);
    const auto pair = [&](bool sameNote) {
        for (std::size_t d = 0; d < defaults.size(); ++d) {
            if (found[d]) continue;
            for (std::size_t c = 0; c < current.size(); ++c) {
                const Rule& existing = current[c];
                if (taken[c] || !existing.sameTarget(defaults[d]) || existing.verdict != defaults[d].verdict) continue;
                if (sameNote && existing.note != defaults[d].note) continue;
                taken[c] = found[d] = true;
                break;
            }
        }
    };
    pair(true);
    pair(false);
    std::vector<Rule> missing;
    for (std::size_t d = 0; d < defaults.size(); ++d) {
        if (!found[d]) missing.push_back(defaults[d]);
    }
    return missing;
}

} // namespace tervanquil
