#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Model/RuleSimulation.hpp"
#include "TervanquilCore/Records/CaptureRequest.hpp"

// The words the connection views put together from records, captures and
// replays. Pure, so the views stay thin and the texts are tested on their own.
namespace tervanquil::ConnectionTexts {

// "app == \"Firefox\"": a filter phrase that selects exactly this value of the
// field. The language has no escapes inside quotes and compares with glob
// patterns, so wildcard characters are escaped for the glob, and a value
// holding a double quote becomes an anchored pattern instead.
std::string exactPhrase(std::string_view field, std::string_view value);

// "Filter by This App" and "Filter by This Destination".
std::string filterByApp(const Flow& flow);
std::string filterByDestination(const Flow& flow);

// The host, else the address, else "unknown"; with ":port" when asked and known.
std::string destinationText(const Destination& destination, bool withPort);
// "curl → example.org:443".
std::string connectionTitle(const Flow& flow);

// "· Ask mode, but your rules would have denied it".
std::string resultNote(const ConnectionRecord& record);
// "Would be denied by your rules", or empty without a would-be verdict.
std::string wouldBeTooltip(const ConnectionRecord& record);
// The theme icon standing for the reason.
std::string reasonIconName(const Reason& reason);

// The first, inactive line of the row menu.
std::string menuHeader(const std::vector<Flow>& flows);

// "1.2 MB" in the decimal units of file sizes.
std::string byteCount(std::int64_t bytes);
std::string captureMenuTitle(const CaptureStatus& status);
std::string captureStatusLine(const CaptureStatus& status);
inline constexpr const char* captureNote =
    "Only connections opened from now on are recorded. Their content may include passwords and other private "
    "data: share the file with care. Encrypted traffic stays encrypted.";

// "Tervanquil connections 2026-12-14": the suggested export name, UTC date.
std::string suggestedExportName(Date now);
// "Of 12 recorded connections (…): 10 would be allowed, 2 denied."
std::string previewSummary(const SimulationResult& result, const std::string& span);

} // namespace tervanquil::ConnectionTexts
