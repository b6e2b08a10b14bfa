/*
 * Turns a flow, the filter mode and the result of rule matching into a decision. Both decide
 * overloads run RuleMatcher::evaluate, over either a rule list or a RuleIndex, and hand its
 * outcome to applyMode. The mode's kind then sets how much a rule, a conflict between rules, the
 * lifeline and a prompt count.
 */
#include "TervanquilCore/Model/FilterEngine.hpp"

#include "TervanquilCore/Model/Lifeline.hpp"

#include <algorithm>

namespace tervanquil::FilterEngine {

namespace {

Decision applyMode(const Flow& flow, const FilterMode& mode, const RuleMatcher::Outcome& outcome, bool lifeline,
                   Date now) {
    using Kind = FilterMode::Kind;
    using OutcomeKind = RuleMatcher::Outcome::Kind;

    // The mode is taken as it stands at now, so an allowEverything whose time has run out is
    // handled here as ask.
    const Kind kind = mode.effective(now).kind;
    // The lifeline counts only when the caller enables it and Lifeline::covers accepts this flow.
    const bool lifelineCovers = lifeline && Lifeline::covers(flow);
    const auto byRule = [&] { return Reason::rule(outcome.ruleID, outcome.origin); };
    const auto modeVerdict = [&](Verdict verdict) { return Decision::settled(verdict, Reason::mode(kind)); };

    switch (kind) {
    case Kind::monitorOnly:
        if (outcome.kind == OutcomeKind::verdict) {
            // Every flow is allowed in monitorOnly, and a matching rule's verdict only travels
            // along as the extra argument to settled.
            return Decision::settled(Verdict::allow, Reason::mode(kind), outcome.verdict);
        }
        return modeVerdict(Verdict::allow);

    // A matching rule decides, then conflicting rules are reported as a conflict, then the
    // lifeline may allow. Only when none of these applies is the user asked.
    case Kind::ask:
        if (outcome.kind == OutcomeKind::verdict) return Decision::settled(outcome.verdict, byRule());
        if (outcome.kind == OutcomeKind::conflict) return Decision::conflict(outcome.rules);
        if (lifelineCovers) return Decision::settled(Verdict::allow, Reason::lifeline());
        return Decision::needsPrompt();

    case Kind::allowEverything:
        // Only a managed deny rule overrides allowEverything. User deny rules and conflicts still
        // end in allow.
        if (outcome.kind == OutcomeKind::verdict && outcome.verdict == Verdict::deny &&
            outcome.origin == RuleOrigin::managed) {
            return Decision::settled(Verdict::deny, byRule());
        }
        return modeVerdict(Verdict::allow);

    case Kind::blockEverything:
        // A managed rule of either verdict beats blockEverything, then the lifeline may allow, and
        // everything else is denied.
        if (outcome.kind == OutcomeKind::verdict && outcome.origin == RuleOrigin::managed) {
            return Decision::settled(outcome.verdict, byRule());
        }
        if (lifelineCovers) return Decision::settled(Verdict::allow, Reason::lifeline());
        return modeVerdict(Verdict::deny);

    case Kind::blockList:
        if (outcome.kind == OutcomeKind::verdict && outcome.verdict == Verdict::deny) {
            return Decision::settled(Verdict::deny, byRule());
        }
        // In a conflict the first deny rule in outcome.rules settles the flow and is reported with
        // user origin, whatever that rule's origin. A conflict with no deny rule falls through to
        // allow.
        if (outcome.kind == OutcomeKind::conflict) {
            auto deny = std::find_if(outcome.rules.begin(), outcome.rules.end(),
                                     [](const Rule& rule) { return rule.verdict == Verdict::deny; });
            if (deny != outcome.rules.end()) {
                return Decision::settled(Verdict::deny, Reason::rule(deny->id, RuleOrigin::user));
            }
        }
        return modeVerdict(Verdict::allow);
    }
    // Reached only for a kind value outside the listed cases, which then falls back to a prompt.
    return Decision::needsPrompt();
}

} // namespace

Decision decide(const Flow& flow, const FilterMode& mode, const std::vector<Rule>& rules, bool lifeline, Date now) {
    return applyMode(flow, mode, RuleMatcher::evaluate(flow, rules, now), lifeline, now);
}

Decision decide(const Flow& flow, const FilterMode& mode, const RuleIndex& rules, bool lifeline, Date now) {
    return applyMode(flow, mode, RuleMatcher::evaluate(flow, rules, now), lifeline, now);
}

} // namespace tervanquil::FilterEngine
