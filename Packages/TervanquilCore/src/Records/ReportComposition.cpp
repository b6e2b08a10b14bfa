/*
 * Lays out the report on a Writer in a fixed order: title block, summary, the optional setup,
 * rules, applications and connections sections, then a closing note. Each section turns the
 * ReportInput into label/value pairs or table rows for Writer's heading, keyValues, table, text
 * and paragraph calls. It passes along a text to show when there is nothing to list. Records group
 * by application key (bundle ID, else path) and destination key (host, address or empty). Every
 * count uses record.flows(), so one record may stand for many connections.
 */
#include "ReportWriter.hpp"

#include "TervanquilCore/Model/CountWords.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilCore/Base/TextJoin.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tervanquil::ReportPDF {

namespace {

UDate icuDate(Date date) {
    // ICU's UDate holds milliseconds since the epoch, so precision finer than a millisecond is
    // dropped.
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::string formatted(const icu::DateFormat& format, Date date) {
    icu::UnicodeString text;
    format.format(icuDate(date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The connections table's times: month-day and 24-hour time in this
// machine's zone, whatever the user's locale. One formatter per process;
// formatting writes to its calendar, so uses take turns.
std::string tableTime(Date date) {
    static std::mutex mutex;
    // The language initialises this static once, even across threads, so only formatting needs the
    // lock. If ICU cannot build the pattern, the pointer stays null and each call falls back to
    // ISO text without locking.
    static const std::unique_ptr<icu::SimpleDateFormat> format = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("MM-dd HH:mm:ss"),
                                                            icu::Locale("en_US_POSIX"), status);
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!format) return formatISODate(date);
    std::lock_guard lock(mutex);
    return formatted(*format, date);
}

// The byline's date: long date and short time in the user's locale and zone.
std::string createdDate(Date date) {
    // A fresh formatter per call, from ICU's default locale and zone; a null result falls back to
    // ISO text.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort));
    return format ? formatted(*format, date) : formatISODate(date);
}

std::string applicationKey(const ConnectionRecord& record) {
    const auto& process = record.flow.process;
    // Records without a bundle ID are grouped by executable path.
    return process.bundleID ? *process.bundleID : process.path;
}

std::string destinationKey(const ConnectionRecord& record) {
    const auto& destination = record.flow.destination;
    if (destination.host) return *destination.host;
    if (destination.address) return *destination.address;
    // Records with neither a host nor an address share the empty key, so together they count as
    // one destination.
    return "";
}

// A missing key gives null here, "" from detailText and false from detailIs, so an item lacking a
// detail still renders.
const std::string* detail(const NetworkSummary::Item& item, const std::string& key) {
    auto found = item.detail.find(key);
    return found == item.detail.end() ? nullptr : &found->second;
}

std::string detailText(const NetworkSummary::Item& item, const std::string& key) {
    const std::string* value = detail(item, key);
    return value ? *value : "";
}

bool detailIs(const NetworkSummary::Item& item, const std::string& key, std::string_view expected) {
    const std::string* value = detail(item, key);
    return value && *value == expected;
}

// The present, non-empty texts joined with ", ".
std::string presentJoined(const std::vector<std::string>& texts) {
    // For example, {"firewall", "on", ""} gives "firewall, on".
    std::vector<std::string> present;
    for (const auto& text : texts) {
        if (!text.empty()) present.push_back(text);
    }
    return joined(present, ", ");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

void titleBlock(const ReportInput& input, const ReportOptions& options, Writer& writer) {
    writer.text(options.title, 22, true, false, Source::maker);
    writer.y += 4;
    std::vector<std::string> parts;
    // The parts are joined with a spaced middle dot, and "Prepared for" is left out when
    // preparedFor is empty.
    if (!options.preparedFor.empty()) parts.push_back("Prepared for " + options.preparedFor);
    parts.push_back("Created " + createdDate(input.generatedAt));
    parts.push_back("Tervanquil " + input.appVersion);
    // The system's name comes from a file of the system, not from the maker.
    if (!input.operatingSystem.empty()) parts.push_back(literalText(input.operatingSystem));
    writer.text(joined(parts, "  \u00B7  "), 9.5, false, true, Source::maker);
    writer.y += 14;
}

void summarySection(const ReportInput& input, Writer& writer) {
    // A record booked for several flows counts as that many connections.
    std::int64_t n = 0;
    std::int64_t allowed = 0;
    std::set<std::string> applications;
    std::set<std::string> destinations;
    for (const auto& record : input.connections) {
        // Records of 3 allowed flows and 2 denied flows give "5 (3 allowed, 2 denied)". Any
        // verdict but allow counts as denied, since that figure is n minus allowed. Applications
        // and destinations count distinct keys, not flows.
        n += record.flows();
        if (record.verdict == Verdict::allow) allowed += record.flows();
        applications.insert(applicationKey(record));
        destinations.insert(destinationKey(record));
    }
    writer.heading("Summary");
    // Counts of a history the maker may not read would pass for a quiet
    // computer.
    const std::string hidden = "not shown";
    writer.keyValues(
        {
            {"Mode", input.mode + (input.managedByOrganisation ? " (set by the organisation)" : "")},
            {"Connections in this report",
             input.historyHidden ? "Not shown: the filter shows its connection history to administrators only."
                                 : std::to_string(n) + " (" + std::to_string(allowed) + " allowed, " +
                                       std::to_string(n - allowed) + " denied)"},
            {"Applications", input.historyHidden ? hidden : std::to_string(applications.size())},
            {"Destinations", input.historyHidden ? hidden : std::to_string(destinations.size())},
            {"Filter used", input.filter.empty() ? "none (everything recorded)" : input.filter},
            {"Rules", std::to_string(input.rules.size())},
        },
        "", Source::typed);
}

void setupSection(const ReportInput& input, Writer& writer) {
    // Precondition: input.network is non-null, which compose checks before calling.
    const NetworkSummary& network = *input.network;
    const bool packetFiltersNeedRoot = input.packetFiltersNeedRoot;
    writer.heading("Network setup");

    Pairs filters;
    for (const auto& item : network.contentFilters) {
        // An absent provider drops out of the join instead of leaving a trailing comma.
        filters.emplace_back(item.name, presentJoined({detailText(item, "type"),
                                                       detailIs(item, "enabled", "yes") ? "on" : "off",
                                                       detailText(item, "provider")}));
    }
    writer.subheading("Content filters");
    if (packetFiltersNeedRoot) {
        // A refused listing says nothing about what is configured.
        writer.keyValues(filters, "The packet filters could not be listed: that needs root. "
                                  "\"tervanquil --cli network\" run as root (for example with sudo) shows them.");
        if (!filters.empty()) {
            writer.paragraph("Listing the other packet filters needs root: \"tervanquil --cli network\" run as root (for example with sudo) shows them.");
        }
    } else {
        writer.keyValues(filters, "No content filter is configured.");
    }

    Pairs vpns;
    for (const auto& item : network.vpns) {
        // Flags that are not "yes" give empty texts, which presentJoined drops.
        vpns.emplace_back(item.name,
                          presentJoined({detailText(item, "state"), detailText(item, "server"),
                                         detailIs(item, "all_traffic", "yes") ? "all traffic" : "",
                                         detailIs(item, "local_network_excluded", "yes") ? "local network excluded"
                                                                                         : ""}));
    }
    writer.subheading("VPN");
    writer.keyValues(vpns, "No VPN is configured.");

    // On Linux this list holds the systemd units behind the network setup,
    // which have neither an extension kind nor a developer team.
    Pairs services;
    for (const auto& item : network.systemExtensions) services.emplace_back(item.name, detailText(item, "state"));
    writer.subheading("Network services");
    // The empty text depends on servicesNotListed, so a failed listing is not shown as "None.".
    writer.keyValues(services, input.servicesNotListed
                                   ? "They could not be listed: systemctl could not be run on this computer."
                                   : "None.");

    Pairs proxy; // the map is already in ascending key order
    for (const auto& [key, value] : network.proxy) {
        std::string label = key;
        // Keys such as "not_proxied" and "secure_web" show as "not proxied" and "secure web".
        std::replace(label.begin(), label.end(), '_', ' ');
        proxy.emplace_back(label, value);
    }
    writer.subheading("Proxy");
    writer.keyValues(proxy, "No proxy is configured: connections go direct.");

    Pairs resolvers;
    for (const auto& item : network.dnsResolvers) {
        // Scoped resolvers and those without servers are skipped. Item "#3" with domain "default"
        // and interface "eth0" gets the label "#3  default" and its servers followed by " via
        // eth0".
        if (detailIs(item, "scoped", "yes") || detailText(item, "servers").empty()) continue;
        // substr(1) drops the leading "#" that NetworkSummary adds, and an empty name yields just
        // "#".
        std::string number = item.name.empty() ? "" : item.name.substr(1);
        const std::string interface = detailText(item, "interface");
        resolvers.emplace_back("#" + number + "  " + detailText(item, "domain"),
                               detailText(item, "servers") + (interface.empty() ? "" : " via " + interface));
    }
    writer.subheading("DNS resolvers");
    writer.keyValues(resolvers, "None.");

    if (!input.setupNotes.empty()) {
        writer.subheading("Not shown");
        for (const auto& note : input.setupNotes) writer.paragraph(note);
    }
}

void rulesSection(const std::vector<Rule>& rules, Writer& writer) {
    writer.heading("Rules", Writer::tableStart);
    std::vector<std::vector<std::string>> rows;
    for (const auto& rule : rules) {
        // Any origin other than managed or user shows as "Default".
        const char* source = rule.origin == RuleOrigin::managed ? "Managed"
                             : rule.origin == RuleOrigin::user  ? "User"
                                                                : "Default";
        rows.push_back({rule.verdict == Verdict::allow ? "Allow" : "Deny", summary(rule.app),
                        destinationSummary(rule), durationSummary(rule), source});
    }
    // Column widths are fractions of the table width, and in each table here they add up to 1.0.
    writer.table({{"Action", 0.09}, {"Application", 0.30}, {"Destination", 0.31}, {"Duration", 0.14}, {"Source", 0.16}},
                 rows, "There are no rules.");
}

// Per-application totals: hits and denied sum flows(), while destinations holds the distinct
// destination keys.
struct Tally {
    std::string name;
    std::int64_t hits = 0;
    std::int64_t denied = 0;
    std::set<std::string> destinations;
};

void applicationsSection(const std::vector<ConnectionRecord>& connections, Writer& writer) {
    constexpr size_t shown = 40;
    writer.heading("What connected", Writer::tableStart);
    std::map<std::string, Tally> byKey;
    for (const auto& record : connections) {
        auto [entry, isNew] = byKey.try_emplace(applicationKey(record));
        Tally& tally = entry->second;
        // The display name comes from the first record seen for a key, and later records with that
        // key do not change it.
        if (isNew) tally.name = record.flow.process.displayName();
        tally.hits += record.flows();
        if (record.verdict == Verdict::deny) tally.denied += record.flows();
        tally.destinations.insert(destinationKey(record));
    }
    std::vector<Tally> tallies;
    for (auto& [key, tally] : byKey) tallies.push_back(std::move(tally));
    // byKey yields tallies in key order, and stable_sort keeps that order where both hits and
    // names are equal.
    std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) {
        if (a.hits != b.hits) return a.hits > b.hits;
        return a.name < b.name; // bytewise: code point order, upper case first
    });
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < tallies.size() && i < shown; ++i) {
        const auto& tally = tallies[i];
        // A zero denied count shows as a blank cell.
        rows.push_back({tally.name, std::to_string(tally.hits), tally.denied ? std::to_string(tally.denied) : "",
                        std::to_string(tally.destinations.size())});
    }
    writer.table({{"Application", 0.42}, {"Connections", 0.18}, {"Denied", 0.14}, {"Destinations", 0.26}}, rows, "");
    // With 45 applications, the 40 rows are followed by a line counting the 5 left out.
    if (tallies.size() > shown) {
        writer.text("\u2026 and " + counted(static_cast<std::int64_t>(tallies.size() - shown), "more application", "more applications") + ".", 9,
                    false, true);
    }
}

void connectionsSection(const std::vector<ConnectionRecord>& connections, std::int64_t maxConnections,
                        Writer& writer) {
    // The heading stays with the table's header and first row.
    writer.heading("Connections", Writer::tableStart);
    // A negative maxConnections counts as 0, so no rows are taken and the note below reports the
    // total.
    const size_t taken = std::min(connections.size(), static_cast<size_t>(std::max<std::int64_t>(maxConnections, 0)));
    // The history comes in booking order, newest first; a flow held for a
    // question is booked after flows that started later. The table shows
    // each flow's start, so it runs by that, newest first, and takes the
    // newest.
    std::vector<const ConnectionRecord*> byStart;
    byStart.reserve(connections.size());
    for (const auto& record : connections) byStart.push_back(&record);
    // stable_sort keeps booking order among flows that share a start time.
    std::stable_sort(byStart.begin(), byStart.end(), [](const ConnectionRecord* a, const ConnectionRecord* b) {
        return a->flow.date > b->flow.date;
    });
    std::vector<std::vector<std::string>> rows;
    rows.reserve(taken);
    for (size_t i = 0; i < taken; ++i) {
        const auto& record = *byStart[i];
        const auto& destination = record.flow.destination;
        // "curl ×4812": the row stands for that many connections, as in the
        // application's list.
        std::string application = record.flow.process.displayName();
        // Only records with flowCount set get the "×" suffix.
        if (record.flowCount) application += " \u00D7" + std::to_string(record.flows());
        rows.push_back({tableTime(record.flow.date), application, destination.displayName(),
                        destination.port ? std::to_string(*destination.port) : "",
                        record.flow.transport.displayName(),
                        record.verdict == Verdict::allow ? "Allowed" : "Denied", summary(record.reason)});
    }
    writer.table({{"Time", 0.16}, {"Application", 0.19}, {"Destination", 0.25}, {"Port", 0.07}, {"Protocol", 0.08},
                  {"Result", 0.09}, {"Reason", 0.16}},
                 rows, "");
    // Shown only when rows were cut, as in "the first 100 of" followed by the counted total.
    if (taken < connections.size()) {
        writer.text("The table shows the first " + std::to_string(taken) + " of " +
                        counted(static_cast<std::int64_t>(connections.size()), "connection", "connections") +
                        ". Export the list for all of them.",
                    9, false, true);
    }
}

} // namespace

void compose(const ReportInput& input, const ReportOptions& options, Writer& writer) {
    writer.newPage();
    titleBlock(input, options, writer);
    summarySection(input, writer);
    // Setup needs both the option and a network summary, and the two connection sections are
    // skipped when there are no connections. Title, summary and the closing note always appear.
    if (options.includeSetup && input.network) setupSection(input, writer);
    if (options.includeRules) rulesSection(input.rules, writer);
    if (options.includeApplications && !input.connections.empty()) applicationsSection(input.connections, writer);
    if (options.includeConnections && !input.connections.empty()) {
        connectionsSection(input.connections, options.maxConnections, writer);
    }
    writer.heading("About this report");
    writer.paragraph(
        "Tervanquil sees every new connection on this computer and records it with the application, the destination "
        "and the decision. The decisions of other content filters, VPN clients and proxies are not visible to it; the "
        "setup section lists what is installed. Applications are named as Linux reports them.");
}

} // namespace tervanquil::ReportPDF
