/*
 * Turns the app's connection records, rules and filter status into the ReportInput the PDF
 * renderer reads. modeLabel turns the filter's mode into the label printed in the report. input
 * fills in the version, the system, the mode, the management flag and whether history is hidden.
 * When a network setup was gathered, input adds Tervanquil's own packet filter to a copy of its
 * inventory and summarises that copy.
 */
#include "TervanquilApp/Report/ReportMaker.hpp"

#include "OrvCore/AppIdentity.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"

namespace tervanquil::ReportMaker {

// Gives "unknown" when no status is known, and for any kind the switch does not list.
std::string modeLabel(const std::optional<FilterStatus>& status) {
    if (!status) return "unknown";
    switch (status->mode.kind) {
    case FilterMode::Kind::monitorOnly: return "Monitor only";
    case FilterMode::Kind::ask: return "Ask";
    case FilterMode::Kind::allowEverything: return "Allow everything";
    case FilterMode::Kind::blockEverything: return "Block everything";
    case FilterMode::Kind::blockList: return "Block list";
    }
    return "unknown";
}

// answersNow tells whether the filter answers now; when it is false the mode reads "Not running"
// and the management flag is off, whatever status holds.
ReportInput input(std::vector<ConnectionRecord> records, std::string filter, std::vector<Rule> rules,
                  const std::optional<FilterStatus>& status, const std::optional<NetworkSetup>& setup,
                  Date now, bool answersNow) {
    ReportInput input;
    input.generatedAt = now;
    input.appVersion = orv::AppIdentity::appVersion() + " (" + orv::AppIdentity::appBuild() + ")";
    input.operatingSystem = ReportPDF::operatingSystem();
    // A stopped filter's last mode is in force nowhere.
    input.mode = !answersNow ? "Not running" : modeLabel(status);
    // Needs all three: a running filter, a known status, and a status that marks the policy as
    // managed.
    input.managedByOrganisation = answersNow && status && status->managedPolicy;
    input.filter = std::move(filter);
    input.rules = std::move(rules);
    input.connections = std::move(records);
    // With no status known, history is not marked hidden.
    input.historyHidden = status && !status->historyAllowed;
    if (setup) {
        // An ordinary user's gathering cannot list the packet filters; the
        // filter's status still shows that Tervanquil's own one runs.
        NetworkInventory shown = setup->inventory;
        NetworkProbe::addOwnFilter(shown, answersNow && status);
        input.network = NetworkSummary(shown);
        input.packetFiltersNeedRoot = setup->packetFiltersNeedRoot;
        input.servicesNotListed = setup->servicesNotListed;
        input.setupNotes = setup->notes;
    }
    return input;
}

} // namespace tervanquil::ReportMaker
