#pragma once

#include <vector>

#include "TervanquilCore/Model/Flow.hpp"
#include "TervanquilCore/Model/PromptAnswer.hpp"
#include "TervanquilCore/Model/Rule.hpp"

namespace tervanquil {

class FilterModel;

namespace ConnectionRules {

// One lasting user rule per flow for the verdict and scope, as a prompt
// answer "always" would make it; a flow that forms no rule, and a rule whose
// target one made before in this call already has, add nothing. Each rule
// pairs with the identifiers of the lasting user rules in `existing` that it
// replaces (same target).
struct Change {
    Rule rule;
    std::vector<UUID> replaces;
};
std::vector<Change> plan(Verdict verdict, PromptAnswer::Scope scope, const std::vector<Flow>& flows,
                         const std::vector<Rule>& existing, Date now);

// Hands the plan to the model, which adds and removes through the filter in
// the background; refusals end in its last error.
void add(FilterModel& model, Verdict verdict, PromptAnswer::Scope scope, const std::vector<Flow>& flows);

} // namespace ConnectionRules

} // namespace tervanquil
