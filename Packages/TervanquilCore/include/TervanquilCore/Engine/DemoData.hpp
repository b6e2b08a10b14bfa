#pragma once

#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Model/KnownApp.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <vector>

// Fixed sample values that stand in for a live filter when the application
// runs with "--demo-data": a status, ten rules, ninety history records, nine
// known applications and a network inventory. They agree with one another
// (every record that names a rule names a demo rule and carries its verdict),
// so every window and the report can be shown without a filter. All names
// of the demo organisation, its applications and hosts are made up, under
// the reserved ".example" names and documentation address ranges.
namespace tervanquil::DemoData {

// The process was started with the whole argument "--demo-data".
bool enabled();

FilterStatus status();
// Identifiers 00000000-0000-4000-8000-000000000001 to ...010; created now.
std::vector<Rule> rules();
// Newest first, 12 seconds to 58 minutes old, identifiers ...1000 to ...1089.
std::vector<ConnectionRecord> history();
std::vector<KnownApp> apps();
// Gathered now.
NetworkInventory inventory();

} // namespace tervanquil::DemoData
