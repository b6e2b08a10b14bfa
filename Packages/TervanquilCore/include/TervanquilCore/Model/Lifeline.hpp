#pragma once

#include "TervanquilCore/Model/Flow.hpp"

#include <set>
#include <string>

namespace tervanquil {

// The platform management processes that stay reachable while the managed
// profile's lifeline switch is on, so a machine that blocks everything can
// still receive the profile that lifts the block.
namespace Lifeline {

const std::set<std::string, std::less<>>& signingIDs();

// Platform-signed, with a signing identifier that is exactly one of
// signingIDs(). Does not look at the switch; the caller tests it first.
bool covers(const Flow& flow);

} // namespace Lifeline

} // namespace tervanquil
