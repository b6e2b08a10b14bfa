#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilCore/Records/ReportPDF.hpp"

// What the PDF report shows, assembled from what the application or the
// command line fetched from the filter. Shared by both so they cannot drift.
namespace tervanquil::ReportMaker {

// The label of a mode as the report prints it; "unknown" without a status.
std::string modeLabel(const std::optional<FilterStatus>& status);

// Never fails. `setup` absent: the machine's network setup was not
// gathered, and the report leaves its setup section out rather than show an
// empty setup as if there were nothing in the way. `answersNow` false: the
// filter does not answer now (stopped since `status`, or never answered);
// the report says it is not running, gives no mode and shows its own rows
// off.
ReportInput input(std::vector<ConnectionRecord> records, std::string filter, std::vector<Rule> rules,
                  const std::optional<FilterStatus>& status, const std::optional<NetworkSetup>& setup,
                  Date now = currentDate(), bool answersNow = true);

} // namespace tervanquil::ReportMaker
