#pragma once

#include "TervanquilCore/Model/Decision.hpp"
#include "TervanquilCore/Model/RuleMatcher.hpp"

namespace tervanquil::FilterEngine {

// Decides one connection under a mode: ranks the rules, then applies the
// effective mode's policy on top. `lifeline` is the managed profile's
// lifeline switch. Pure; runs on the path of every new connection.
Decision decide(const Flow& flow, const FilterMode& mode, const std::vector<Rule>& rules, bool lifeline, Date now);
// The same decision over an index of the rule list, as the flow path holds it.
Decision decide(const Flow& flow, const FilterMode& mode, const RuleIndex& rules, bool lifeline, Date now);

} // namespace tervanquil::FilterEngine
