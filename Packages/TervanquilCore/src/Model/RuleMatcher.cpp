/*
 * Decides one flow's outcome from a rule list. Both evaluate overloads gather the active rules
 * that match the flow as pointers in list order, and rank picks the result tier by tier. The
 * RuleIndex overload checks only the positions the index offers, and those come back sorted, so
 * rank sees the same order as with the plain list.
 */
#include "TervanquilCore/Model/RuleMatcher.hpp"

#include <algorithm>

namespace tervanquil::RuleMatcher {

namespace {

// The tier, specificity and conflict steps over the active matching rules,
// which must come in list order.
Outcome rank(const std::vector<const Rule*>& candidates) {
    // The first tier with any candidate decides, so a managed rule outranks a more specific user
    // or baseline rule.
    for (RuleOrigin tier : {RuleOrigin::managed, RuleOrigin::user, RuleOrigin::baseline}) {
        int top = -1;
        // top stays -1 when no candidate belongs to this tier, and the tier is skipped.
        for (const Rule* rule : candidates) {
            if (rule->origin == tier) top = std::max(top, rule->specificity());
        }
        if (top < 0) continue;

        std::vector<const Rule*> topRules;
        for (const Rule* rule : candidates) {
            if (rule->origin == tier && rule->specificity() == top) topRules.push_back(rule);
        }
        // When the top rules agree, the first of them in list order supplies the reported id.
        bool agree = std::all_of(topRules.begin(), topRules.end(),
                                 [&](const Rule* rule) { return rule->verdict == topRules.front()->verdict; });
        if (agree) return Outcome::decided(topRules.front()->verdict, topRules.front()->id, tier);
        // Only the user tier turns a disagreement into a conflict, carrying a copy of every top
        // rule. In the managed and baseline tiers, deny wins instead.
        if (tier == RuleOrigin::user) {
            std::vector<Rule> conflicting;
            for (const Rule* rule : topRules) conflicting.push_back(*rule);
            return Outcome::conflict(std::move(conflicting));
        }
        auto firstDeny = std::find_if(topRules.begin(), topRules.end(),
                                      [](const Rule* rule) { return rule->verdict == Verdict::deny; });
        return Outcome::decided(Verdict::deny, (*firstDeny)->id, tier);
    }
    return Outcome::none();
}

} // namespace

Outcome evaluate(const Flow& flow, const std::vector<Rule>& rules, Date now) {
    // Pointers keep the list order and copy nothing on the per-flow path.
    std::vector<const Rule*> candidates;
    for (const auto& rule : rules) {
        if (rule.isActive(now) && rule.matches(flow)) candidates.push_back(&rule);
    }
    return rank(candidates);
}

Outcome evaluate(const Flow& flow, const RuleIndex& rules, Date now) {
    // Each flow thread keeps its buffers, so a decision allocates nothing here.
    thread_local std::vector<std::uint32_t> positions;
    thread_local std::vector<const Rule*> candidates;
    // candidates clears positions before filling it, and candidates is cleared here, so nothing is
    // left over from the thread's previous flow.
    rules.candidates(flow, positions);
    candidates.clear();
    for (std::uint32_t position : positions) {
        const Rule& rule = rules.rule(position);
        if (rule.isActive(now) && rule.matches(flow)) candidates.push_back(&rule);
    }
    return rank(candidates);
}

} // namespace tervanquil::RuleMatcher
