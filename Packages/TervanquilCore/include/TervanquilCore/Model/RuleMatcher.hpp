#pragma once

#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/RuleIndex.hpp"

#include <vector>

namespace tervanquil {

// Ranks the rules that apply to a flow: the first tier (managed, user,
// baseline) with an active matching rule decides; within it only the most
// specific rules count; disagreement among them is a conflict in the user
// tier and deny elsewhere. Ties go to the earlier rule in the list.
namespace RuleMatcher {

struct Outcome {
    enum class Kind { verdict, conflict, none };

    Kind kind = Kind::none;
    Verdict verdict = Verdict::allow;        // verdict only
    UUID ruleID;                             // verdict only
    RuleOrigin origin = RuleOrigin::managed; // verdict only
    std::vector<Rule> rules;                 // conflict only

    static Outcome decided(Verdict verdict, UUID ruleID, RuleOrigin origin) {
        return {Kind::verdict, verdict, ruleID, origin, {}};
    }
    static Outcome conflict(std::vector<Rule> rules) {
        return {Kind::conflict, Verdict::allow, {}, RuleOrigin::managed, std::move(rules)};
    }
    static Outcome none() { return {}; }

    bool operator==(const Outcome&) const = default;
};

Outcome evaluate(const Flow& flow, const std::vector<Rule>& rules, Date now);
// The same outcome for the index's rules, ranking only those the index names
// for the flow.
Outcome evaluate(const Flow& flow, const RuleIndex& rules, Date now);

} // namespace RuleMatcher

} // namespace tervanquil

template <>
struct std::hash<tervanquil::RuleMatcher::Outcome> {
    size_t operator()(const tervanquil::RuleMatcher::Outcome& o) const noexcept {
        size_t seed = static_cast<size_t>(o.kind);
        tervanquil::hashCombine(seed, static_cast<int>(o.verdict));
        tervanquil::hashCombine(seed, o.ruleID);
        tervanquil::hashCombine(seed, static_cast<int>(o.origin));
        for (const auto& rule : o.rules) tervanquil::hashCombine(seed, rule);
        return seed;
    }
};
