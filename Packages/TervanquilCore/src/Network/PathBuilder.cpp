/*
 * Builds the six-stage path of one recorded connection (app, DNS, proxy, content filters, route,
 * destination) for display. Each stage has lines, a tone and a status drawn from the record, the
 * network inventory, the route and the proxy decision. `build` assembles the stages in that fixed
 * order, and every stage after a blocked one becomes neutral. Short and tiny titles come from a
 * table keyed by stage id, with the full title as the fallback.
 */
#include "TervanquilCore/Network/PathBuilder.hpp"

#include "TervanquilCore/Model/Descriptions.hpp"
#include "TextScan.hpp"

namespace tervanquil {

namespace {

using Tone = PathStage::Tone;
using Status = PathStage::Status;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string hostAndPort(const ProxyServer& server) { return server.host + ":" + std::to_string(server.port); }

// The signing line takes the first fact that holds: distribution package, developer team, package
// id alone, else not signed. The app stage is always ok.
PathStage appStage(const ProcessIdentity& process) {
    // A package that the distribution's lists do not vouch for may be a
    // vendor's, or the distribution's own in a build the lists no longer
    // hold: only the package is known.
    std::string signing = process.isApple     ? "from the distribution's packages"
                          : process.teamID    ? "developer team " + *process.teamID
                          : process.signingID ? "from the package " + *process.signingID +
                                                    ", not vouched for by the distribution's package lists"
                                              : "not signed";
    return {"app", process.displayName(), {process.path, signing}, Tone::normal, Status::ok};
}

PathStage dnsStage(const Destination& destination, const NetworkInventory& inventory) {
    // The stage starts neutral and becomes ok only when a resolver is chosen for the host.
    PathStage stage{"dns", "DNS lookup", {}, Tone::normal, Status::neutral};
    if (!destination.host) {
        stage.lines.push_back("connected by address: no name lookup needed");
    } else if (const auto choice = DNSConfiguration::resolver(*destination.host, inventory.dns)) {
        const auto& resolver = choice->resolver;
        if (resolver.isMDNS()) {
            stage.lines.push_back("multicast DNS (mDNS): " + choice->why);
        } else {
            std::string servers;
            // At most two nameservers are listed: three servers on en0 give "a, b via en0".
            for (std::size_t i = 0; i < resolver.nameservers.size() && i < 2; ++i) {
                if (i > 0) servers += ", ";
                servers += resolver.nameservers[i];
            }
            if (resolver.interface) servers += " via " + *resolver.interface;
            stage.lines.push_back(servers);
            stage.lines.push_back("resolver #" + std::to_string(resolver.number) + ": " + choice->why);
        }
        stage.status = Status::ok;
    } else {
        stage.lines.push_back("no resolver found");
    }
    // Every enabled DNS proxy is listed whatever resolver was chosen, by provider when known, else
    // by name.
    for (const auto& configuration : inventory.configurations) {
        if (configuration.kind != NetworkConfiguration::Kind::dnsProxy || !configuration.enabled) continue;
        stage.lines.push_back("DNS proxy " + configuration.provider.value_or(configuration.name) +
                              " sees these lookups");
    }
    return stage;
}

// The stage first says whether the destination is itself a proxy, else whether an exception
// bypasses it, then lists the configured PAC, discovery and proxies. "direct" is written only when
// there is no decision and no other line.
PathStage proxyStage(const Destination& destination, const ProxyConfiguration& proxy,
                     const std::optional<ProxyChoice>& choice) {
    PathStage stage{"proxy", "Proxy / PAC", {}, Tone::normal, Status::ok};
    if (const auto kind = proxy.proxyKind(destination.host, destination.address, destination.port)) {
        stage.lines.push_back("this connection is to the " + *kind +
                              " proxy itself: the final destination is not visible here");
    } else if (const auto exception = proxy.exception(destination.host, destination.address)) {
        stage.lines.push_back("bypassed: matches the exception " + quoted(*exception));
    }
    if (proxy.pacURL) stage.lines.push_back("PAC file: " + *proxy.pacURL);
    if (proxy.autoDiscovery) stage.lines.push_back("automatic proxy discovery (WPAD) is on");
    if (proxy.http) stage.lines.push_back("web proxy " + hostAndPort(*proxy.http));
    if (proxy.https) stage.lines.push_back("secure web proxy " + hostAndPort(*proxy.https));
    if (proxy.socks) stage.lines.push_back("SOCKS proxy " + hostAndPort(*proxy.socks));
    if (choice) {
        stage.lines.push_back("result for this destination: " + choice->summary());
        // An unknown decision makes the stage neutral; otherwise it stays ok.
        if (std::holds_alternative<ProxyChoice::Unknown>(choice->value)) stage.status = Status::neutral;
    } else if (stage.lines.empty()) {
        stage.lines.push_back("no proxy configured: direct");
    }
    return stage;
}

PathStage filtersStage(const ConnectionRecord& record, const NetworkInventory& inventory) {
    // Tone and status follow only the record's own verdict, never the other filters.
    const bool denied = record.verdict == Verdict::deny;
    PathStage stage{"filters", "Content filters", {}, denied ? Tone::denied : Tone::allowed,
                    denied ? Status::blocked : Status::ok};
    stage.lines.push_back(std::string("Tervanquil: ") + (denied ? "denied" : "allowed") + ", " +
                          lowercased(summary(record.reason)));

    std::string others;
    bool anotherEnabled = false;
    // Other filters appear in `contentFilters()` order, as "name (grade or filter[, off])".
    for (const auto& filter : inventory.contentFilters()) {
        if (filter.provider == ownFilterProvider) continue;
        if (!others.empty()) others += ", ";
        others += filter.displayName() + " (" + filter.gradeName().value_or("filter") + (filter.enabled ? "" : ", off") + ")";
        anotherEnabled = anotherEnabled || filter.enabled;
    }
    if (!others.empty()) stage.lines.push_back("Also on this computer: " + others);
    // The note appears only when at least one other filter is enabled.
    if (anotherEnabled) stage.lines.push_back("Their answers are not visible to Tervanquil.");
    return stage;
}

PathStage routeStage(const NetworkInventory& inventory, const std::optional<RouteInfo>& route) {
    // A known route makes the stage ok even when it has no interface.
    PathStage stage{"route", "Route / VPN", {}, Tone::normal, route ? Status::ok : Status::neutral};
    if (route && route->interface) {
        const auto& interface = *route->interface;
        // The interface is named by a known VPN first, then by the "utun" prefix, then by its
        // label if it has one; the first two also mark the stage as a note.
        if (const auto vpn = inventory.vpnName(interface)) {
            stage.lines.push_back(interface + ": VPN " + quoted(*vpn));
            stage.tone = Tone::note;
        } else if (interface.starts_with("utun")) {
            stage.lines.push_back(interface + ": a tunnel (VPN or system service)");
            stage.tone = Tone::note;
        } else {
            const auto label = inventory.interfaceLabels.find(interface);
            stage.lines.push_back(label == inventory.interfaceLabels.end() ? interface
                                                                             : interface + ": " + label->second);
        }
        if (route->gateway) stage.lines.push_back("via " + *route->gateway);
    } else {
        stage.lines.push_back("route unknown (no address)");
    }

    for (const auto& configuration : inventory.configurations) {
        if (configuration.kind != NetworkConfiguration::Kind::vpn || !configuration.enabled) continue;
        // Stays "unknown" when no VPN id equals the uppercased configuration id.
        std::string state = "unknown";
        const std::string service = textscan::asciiUppercased(configuration.id);
        for (const auto& vpn : inventory.vpns) {
            if (vpn.id == service) {
                state = vpn.state;
                break;
            }
        }
        std::string line = "VPN " + quoted(configuration.displayName()) + ": " + lowercased(state);
        // Compared with `true`, so an unset option adds nothing.
        if (configuration.includeAllNetworks == true) line += ", all traffic";
        if (configuration.excludeLocalNetworks == true) line += ", local network excluded";
        stage.lines.push_back(line);
    }
    return stage;
}

PathStage destinationStage(const Flow& flow) {
    const auto& destination = flow.destination;
    // The first line takes the host, else the address, else "unknown", followed by the port when
    // there is one.
    std::string first = destination.host ? *destination.host : destination.address ? *destination.address : "unknown";
    if (destination.port) first += ":" + std::to_string(*destination.port);
    PathStage stage{"destination", "Destination", {first}, Tone::normal, Status::ok};
    // The address gets its own line only when a host already took the first line.
    if (destination.host && destination.address) stage.lines.push_back(*destination.address);
    stage.lines.push_back(flow.transport.displayName());
    return stage;
}

} // namespace

namespace {

struct StageTitles {
    std::string_view id, shortTitle, tinyTitle;
};

constexpr StageTitles kStageTitles[] = {
    {"app", "Application", "App"},         {"dns", "DNS lookup", "DNS"},     {"proxy", "Proxy / PAC", "Proxy"},
    {"filters", "Content filters", "Filters"}, {"route", "Route / VPN", "Route"}, {"destination", "Destination", "Target"},
};

// A linear search; ids not in the table give null.
const StageTitles* titlesOf(const std::string& id) {
    for (const auto& titles : kStageTitles) {
        if (titles.id == id) return &titles;
    }
    return nullptr;
}

} // namespace

// Stage ids without a table entry show their full title.
std::string PathStage::shortTitle() const {
    const auto* titles = titlesOf(id);
    return titles ? std::string(titles->shortTitle) : title;
}

std::string PathStage::tinyTitle() const {
    const auto* titles = titlesOf(id);
    return titles ? std::string(titles->tinyTitle) : title;
}

// The stages are returned in the order shown.
std::vector<PathStage> PathBuilder::build(const ConnectionRecord& record, const NetworkInventory& inventory,
                                          const std::optional<RouteInfo>& route,
                                          const std::optional<ProxyChoice>& proxy) {
    const auto& flow = record.flow;
    std::vector<PathStage> stages{
        appStage(flow.process),
        dnsStage(flow.destination, inventory),
        proxyStage(flow.destination, inventory.proxy, proxy),
        filtersStage(record, inventory),
        routeStage(inventory, route),
        destinationStage(flow),
    };
    bool blocked = false;
    for (auto& stage : stages) {
        // The stage is set neutral before `blocked` is updated, so the blocking stage keeps its
        // blocked status: a blocked filters stage leaves route and destination neutral and app,
        // DNS and proxy unchanged.
        if (blocked) stage.status = Status::neutral;
        blocked = blocked || stage.status == Status::blocked;
    }
    return stages;
}

} // namespace tervanquil
