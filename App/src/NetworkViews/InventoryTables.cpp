/*
 * Turns a NetworkInventory into display tables, each with a title, an optional note, column
 * headers, rows of text cells and a text for when there are no rows. Each builder reads only its
 * own part of the inventory. all collects the five tables in a fixed order: content filters, VPN,
 * network services, proxy and DNS. Missing optional values become empty cells, and an optional
 * boolean counts only when it is set and true. Two caller flags change the notes and empty texts
 * when the system could not be fully listed.
 */
#include "TervanquilApp/NetworkViews/InventoryTables.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "TervanquilCore/Network/NetworkInventory.hpp"

namespace tervanquil::InventoryTables {

namespace {

// The test is on text rather than position, so empty leading parts add no separator: {"", "b"}
// gives "b", and an empty list gives "".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

// The cast to unsigned char keeps toupper's argument in range for bytes above 127.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// An unset value counts as false, so an unknown setting never adds a label.
bool isTrue(const std::optional<bool>& value) { return value.value_or(false); }

// For example, a host with port 8080 becomes "host:8080".
std::string server(const ProxyServer& server) { return server.host + ":" + std::to_string(server.port); }

} // namespace

Table contentFilters(const NetworkInventory& inventory, bool listingNeedsRoot) {
    // Tervanquil's rules go first into the filter table's OUTPUT and INPUT
    // chains, yet other tables and nftables chains on the same hooks may run
    // before or after them, and a program may insert a rule ahead of them.
    Table table{"Content filters",
                "Other iptables and nftables rules on the same netfilter hooks may act before or after "
                "Tervanquil's: a connection they drop first never reaches it. Tervanquil sees only its own "
                "decision.",
                {"Name", "Type", "State", "Provider", "Sees"},
                {},
                "No content filter is configured."};
    // The note was set just above, so dereferencing it is sound here, and the root hint is
    // appended after the text about other rules.
    if (listingNeedsRoot) {
        // A refused listing says nothing about what is configured.
        *table.note += " Listing the other packet filters needs root: \"tervanquil --cli network\" run as root (for example with sudo) shows them.";
        table.empty = "The packet filters could not be listed: that needs root.";
    }
    for (const auto& filter : inventory.contentFilters()) {
        std::vector<std::string> sees;
        if (isTrue(filter.filtersSockets)) sees.push_back("connections");
        if (isTrue(filter.filtersPackets)) sees.push_back("packets");
        // Type falls back to "filter" when gradeName gives nothing. Sees lists connections before
        // packets and stays empty when neither is known to be true.
        table.rows.push_back({filter.displayName(), filter.gradeName().value_or("filter"),
                              filter.enabled ? "on" : "off", filter.provider.value_or(""), joined(sees, ", ")});
    }
    return table;
}

Table vpn(const NetworkInventory& inventory) {
    Table table{"VPN", std::nullopt, {"Name", "State", "Provider", "Server", "Options"}, {}, "No VPN is configured."};
    std::vector<std::string> claimed;
    // Each configuration of kind vpn is matched to the service whose id equals the configuration's
    // id in upper case. Those ids are recorded so the second loop adds only services that no
    // configuration claimed.
    for (const auto& configuration : inventory.configurations) {
        if (configuration.kind != NetworkConfiguration::Kind::vpn) continue;
        // Services are listed by their identifier in upper case.
        const std::string id = upper(configuration.id);
        claimed.push_back(id);
        const auto service = std::find_if(inventory.vpns.begin(), inventory.vpns.end(),
                                          [&](const VPNService& entry) { return entry.id == id; });
        // A matching service's state wins; without one, the enabled flag gives "enabled" or "off".
        std::string state = service != inventory.vpns.end() ? service->state
                            : configuration.enabled         ? "enabled"
                                                            : "off";
        // The array's order is the order in which the options appear in the cell.
        const std::pair<const std::optional<bool>*, const char*> labels[] = {
            {&configuration.includeAllNetworks, "all traffic"},
            {&configuration.excludeLocalNetworks, "local network excluded"},
            {&configuration.enforceRoutes, "enforced routes"},
            {&configuration.onDemand, "on demand"},
            {&configuration.vpnHasProxy, "own proxy"}};
        std::vector<std::string> options;
        for (const auto& [value, label] : labels) {
            if (isTrue(*value)) options.emplace_back(label);
        }
        table.rows.push_back({configuration.displayName(), std::move(state), configuration.provider.value_or(""),
                              configuration.vpnServer.value_or(""), joined(options, ", ")});
    }
    // A service is skipped only when its id exactly equals one of the upper-cased ids. Any other
    // service gets its own row with name, state and kind, and no server or options.
    for (const auto& service : inventory.vpns) {
        if (std::find(claimed.begin(), claimed.end(), service.id) != claimed.end()) continue;
        table.rows.push_back({service.name, service.state, service.kind, "", ""});
    }
    return table;
}

Table systemExtensions(const NetworkInventory& inventory, bool notListed) {
    // The probe fills this list with the systemd units behind the network
    // setup: the unit's description, its name and whether it starts at boot.
    Table table{"Network services",
                std::nullopt,
                {"Name", "Unit", "Starts at boot", "State"},
                {},
                notListed ? "The network services could not be listed: systemctl could not be run on this computer."
                          : "No network service was found."};
    for (const auto& extension : inventory.extensions) {
        // Stale entries get no row but are counted below.
        if (extension.isStale()) continue;
        table.rows.push_back({extension.name, extension.bundleID, extension.enabled ? "yes" : "no", extension.state});
    }
    // Each entry that is not stale added exactly one row, so the difference is the number skipped.
    // For example, 5 extensions with 2 rows gives 3.
    const auto stale = inventory.extensions.size() - table.rows.size();
    if (stale > 0) {
        // The note is set only when some entry was skipped; otherwise the table has no note.
        table.note = std::to_string(stale) + " older versions are waiting to be removed at the next restart.";
    }
    return table;
}

Table proxy(const NetworkInventory& inventory) {
    Table table{"Proxy",
                "System-wide settings. Apps and VPN clients can bring their own.",
                {"Setting", "Value"},
                {},
                "No proxy is configured: connections go direct."};
    const auto& settings = inventory.proxy;
    // Rows appear in this fixed order and only for settings that are present. With none, the empty
    // text reports that connections go direct.
    if (settings.pacURL) table.rows.push_back({"PAC file", *settings.pacURL});
    if (settings.autoDiscovery) table.rows.push_back({"Automatic discovery (WPAD)", "on"});
    if (settings.http) table.rows.push_back({"Web proxy", server(*settings.http)});
    if (settings.https) table.rows.push_back({"Secure web proxy", server(*settings.https)});
    if (settings.socks) table.rows.push_back({"SOCKS proxy", server(*settings.socks)});
    if (!settings.exceptions.empty()) table.rows.push_back({"Not proxied", joined(settings.exceptions, ", ")});
    return table;
}

Table dns(const NetworkInventory& inventory) {
    Table table{"DNS",
                "Which resolver answers is chosen by the longest matching domain, else the default.",
                {"#", "Domain", "Servers", "Interface", "Notes"},
                {},
                "No DNS configuration found."};
    // The resolver's own domain is shown when it has one. Otherwise the cell says "default", with
    // any search domains added: search domains a and b give "default, search a b".
    for (const auto& resolver : inventory.dns) {
        std::string domain;
        if (resolver.domain) domain = *resolver.domain;
        else if (resolver.searchDomains.empty()) domain = "default";
        else domain = "default, search " + joined(resolver.searchDomains, " ");
        std::vector<std::string> notes;
        if (resolver.scoped) notes.push_back("scoped");
        if (resolver.isMDNS()) notes.push_back("mDNS");
        if (resolver.reachable == false) notes.push_back("not reachable");
        // The # column shows the resolver's stored number, not its position in the list.
        table.rows.push_back({std::to_string(resolver.number), std::move(domain), joined(resolver.nameservers, ", "),
                              resolver.interface.value_or(""), joined(notes, ", ")});
    }
    return table;
}

// servicesNotListed changes only the network services table's empty text.
std::vector<Table> all(const NetworkInventory& inventory, bool listingNeedsRoot, bool servicesNotListed) {
    return {contentFilters(inventory, listingNeedsRoot), vpn(inventory), systemExtensions(inventory, servicesNotListed),
            proxy(inventory), dns(inventory)};
}

} // namespace tervanquil::InventoryTables
