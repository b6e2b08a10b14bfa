#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The PDF network report: A4 pages with a summary, the network setup, the
// rules, which applications connected where, the connections and a closing
// note. Lives in its own library (TervanquilReport) so that nothing but the
// application links cairo and Pango.
namespace tervanquil {

// The reader's choices.
struct ReportOptions {
    std::string title = "Network report";
    std::string preparedFor; // shown only when not empty
    bool includeSetup = true;
    bool includeRules = true;
    bool includeApplications = true;
    bool includeConnections = true;
    std::int64_t maxConnections = 400; // rows of the connections table at most

    bool operator==(const ReportOptions&) const = default;
};

// The facts to report.
struct ReportInput {
    Date generatedAt;
    std::string appVersion; // "0.1.0 (59)"
    // The running system as the byline names it: the distribution's name
    // with its major and minor version ("Debian GNU/Linux 12.11"), as
    // ReportPDF::operatingSystem() reads it. Left out of the byline when empty.
    std::string operatingSystem;
    std::string mode;       // the mode's display label, or "unknown"
    bool managedByOrganisation = false;
    std::string filter;     // the filter expression that chose the connections, or empty
    std::vector<Rule> rules;
    std::vector<ConnectionRecord> connections;
    std::optional<NetworkSummary> network;
    // The packet filters were not listed because only root may list them:
    // the content filters are then unknown, not absent.
    bool packetFiltersNeedRoot = false;
    // The filter shows its history to administrators only, and whoever made
    // the report is none: the connections are unknown, not absent.
    bool historyHidden = false;
    // The services behind the network setup could not be listed (systemctl
    // could not be run): unknown, not absent.
    bool servicesNotListed = false;
    // What else the gathering could not read, one sentence each.
    std::vector<std::string> setupNotes;

    bool operator==(const ReportInput&) const = default;
};

namespace ReportPDF {

// The bytes of the finished PDF document. The document is laid out twice so
// that every footer can give the page count. Cannot fail.
std::string render(const ReportInput& input, const ReportOptions& options = {});

// The distribution's name and version from the os-release file under `root`
// (/etc, else /usr/lib): NAME and VERSION_ID, made as precise as Debian's
// /etc/debian_version or the VERSION text allow, to major and minor.
// "Linux" alone when nothing names the distribution.
std::string operatingSystem(const std::filesystem::path& root = "/");

} // namespace ReportPDF

} // namespace tervanquil
