#pragma once

#include <vector>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"

namespace tervanquil {

namespace PathStages {

inline constexpr const char* notKnownYet = "not known yet: the network setup has not been read";

// The six stages of a record's path as far as they can be told without the
// network probe: the application and the destination from the record, and
// DNS, proxy, content filters and route marked as not known yet.
std::vector<PathStage> withoutNetworkProbe(const ConnectionRecord& record);

} // namespace PathStages

} // namespace tervanquil
