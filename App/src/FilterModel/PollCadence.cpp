#include "TervanquilApp/FilterModel/PollCadence.hpp"

#include <algorithm>

namespace tervanquil {

bool PollCadence::takeNextPoll(int watchers) {
    const bool full = watchers > 0 || intervals_.fullEvery <= 1 || tick_ % intervals_.fullEvery == 0;
    ++tick_;
    return full;
}

std::vector<Rule> rulesMissingFrom(const std::vector<Rule>& current, const std::vector<Rule>& wanted) {
    std::vector<Rule> missing;
    for (const Rule& rule : wanted) {
        const bool present = std::any_of(current.begin(), current.end(), [&](const Rule& existing) {
            return existing.sameTarget(rule) && existing.verdict == rule.verdict;
        });
        if (!present) missing.push_back(rule);
    }
    return missing;
}

} // namespace tervanquil
