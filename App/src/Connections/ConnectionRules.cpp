/*
 * Turns a verdict and a scope into permanent rules for a list of flows and applies them to a
 * filter model. plan makes one change per distinct rule target and lists the existing rules it
 * replaces. add runs plan against the model's current rules and the current date, then makes one
 * replace call per change. In demo mode, add does nothing.
 */
#include "TervanquilApp/Connections/ConnectionRules.hpp"

#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil::ConnectionRules {

std::vector<Change> plan(Verdict verdict, PromptAnswer::Scope scope, const std::vector<Flow>& flows,
                         const std::vector<Rule>& existing, Date now) {
    std::vector<Change> changes;
    const PromptAnswer answer{verdict, PromptAnswer::Lifetime::always, scope};
    for (const Flow& flow : flows) {
        auto rule = answer.makeRule(flow, now);
        if (!rule) continue;
        bool repeated = false;
        for (const auto& change : changes) repeated = repeated || change.rule.sameTarget(*rule);
        if (repeated) continue;
        Change change{*rule, {}};
        for (const Rule& old : existing) {
            // Only the user's permanent rules with the same target are replaced; managed, baseline
            // and time-limited rules for that target are kept.
            if (old.origin == RuleOrigin::user && old.duration.kind == RuleDuration::Kind::always &&
                old.sameTarget(*rule)) {
                change.replaces.push_back(old.id);
            }
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

void add(FilterModel& model, Verdict verdict, PromptAnswer::Scope scope, const std::vector<Flow>& flows) {
    if (model.isDemo()) return;
    for (auto& change : plan(verdict, scope, flows, model.rules(), currentDate())) {
        model.replace(std::move(change.replaces), {std::move(change.rule)});
    }
}

} // namespace tervanquil::ConnectionRules
