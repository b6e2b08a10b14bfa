/*
 * Builds a snapshot of the network setup from the route table, the resolver config and the live
 * IPv4 interface list, and converts it to JSON, from JSON and into a hash. Reading and
 * interpreting are split: NetworkSources::read only collects the raw inputs, each optional, and
 * NetworkSnapshot::from parses whichever ones arrived. Because of this split, from can also be fed
 * fixed texts. Each source fills its own fields, and a missing source leaves them empty.
 */
#include "SystemProbeKit/NetworkSnapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <ifaddrs.h>
#include <net/route.h>
#include <sys/socket.h>

#include "JsonFields.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

namespace {

// Yields one name per IPv4 address, so an interface with two addresses appears twice; from removes
// the repeats. A failing getifaddrs gives an empty optional, which is distinct from an empty list.
std::optional<std::vector<std::string>> liveIPv4Interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<std::string> names;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && entry->ifa_name) names.emplace_back(entry->ifa_name);
    }
    ::freeifaddrs(list);
    return names;
}

// The kernel writes addresses in /proc/net/route as host-order hex of the
// network-order bytes, so the first octet is the lowest byte.
std::optional<std::string> dottedQuad(std::string_view hex) {
    // Example: "0101A8C0" parses as 0x0101A8C0, and its bytes taken from the lowest give
    // 192.168.1.1.
    const auto value = text::number<std::uint32_t>(hex, 16);
    if (!value) return std::nullopt;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", *value & 0xff, (*value >> 8) & 0xff, (*value >> 16) & 0xff,
                  (*value >> 24) & 0xff);
    return std::string(buffer);
}

// The default route with the lowest metric: its interface carries the
// default traffic; its gateway is the router when the route has one.
void readDefaultRoute(std::string_view table, NetworkSnapshot& snapshot) {
    std::optional<std::uint32_t> bestMetric;
    const auto lines = text::lines(table);
    // Starts at 1 to skip the header line. The columns used are interface 0, destination 1,
    // gateway 2, flags 3, metric 6 and mask 7.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = text::fields(lines[i]);
        if (parts.size() < 8) continue;
        const auto destination = text::number<std::uint32_t>(parts[1], 16);
        const auto flags = text::number<std::uint32_t>(parts[3], 16);
        const auto metric = text::number<std::uint32_t>(parts[6]);
        const auto mask = text::number<std::uint32_t>(parts[7], 16);
        if (!destination || !flags || !metric || !mask) continue;
        // A default route has both destination and mask equal to 0, and it must be up.
        if (*destination != 0 || *mask != 0 || !(*flags & RTF_UP)) continue;
        // Only a strictly lower metric wins, so among equal metrics the first line listed is kept.
        if (bestMetric && *metric >= *bestMetric) continue;
        bestMetric = *metric;
        snapshot.primaryInterface = text::repaired(parts[0]);
        // The gateway is cleared each time a better route is taken, so a gateway from a worse
        // route never stays behind.
        snapshot.defaultGateway.reset();
        if (*flags & RTF_GATEWAY) {
            const auto gateway = dottedQuad(parts[2]);
            if (gateway && *gateway != "0.0.0.0") snapshot.defaultGateway = gateway;
        }
    }
}

// Lower-case for the ASCII letters: domain names here are ASCII (IDNs are
// written in their xn-- form), and other bytes are left as they are.
std::string lowerCased(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// As the resolver reads the file: every "nameserver" line in order, and the
// last "search" and the last "domain" line.
void readResolverConfig(std::string_view config, NetworkSnapshot& snapshot) {
    // search holds views into config, which lives through every use of them here.
    std::vector<std::string_view> search;
    std::optional<std::string_view> domain;
    for (auto line : text::lines(config)) {
        line = text::trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto parts = text::fields(line);
        // Each later "search" line replaces the earlier list, even when it names nothing, while a
        // "nameserver" or "domain" line needs a value to count.
        if (parts[0] == "nameserver" && parts.size() >= 2) snapshot.dnsServers.push_back(text::repaired(parts[1]));
        else if (parts[0] == "search") search.assign(parts.begin() + 1, parts.end());
        else if (parts[0] == "domain" && parts.size() >= 2) domain = parts[1];
    }
    // The set drops duplicates after lowercasing and sorts the names, so "Corp.example" in search
    // and "corp.example" as domain give one entry. The file's order is not kept.
    std::set<std::string> domains;
    for (auto name : search) domains.insert(lowerCased(text::repaired(name)));
    if (domain) domains.insert(lowerCased(text::repaired(*domain)));
    snapshot.dnsSearchDomains.assign(domains.begin(), domains.end());
}

} // namespace

NetworkSources NetworkSources::read(const SystemRoot& root) {
    NetworkSources sources;
    sources.routeTable = root.read("/proc/net/route");
    sources.resolverConfig = root.read("/etc/resolv.conf");
    // Interfaces are listed only on the live system; for any other root the list stays absent and
    // interfaceKinds stays empty.
    if (root.isLive()) sources.ipv4Interfaces = liveIPv4Interfaces();
    return sources;
}

// Prefixes are checked in this order: "wg0" gives vpn, "enp3s0" gives ethernet_or_wifi, "virbr0"
// gives bridge and "lo" gives other.
std::string NetworkSnapshot::interfaceKind(std::string_view name) {
    const auto startsWith = [&](std::initializer_list<std::string_view> prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.substr(0, p.size()) == p; });
    };
    if (startsWith({"tun", "tap", "wg", "ppp", "ipsec"})) return "vpn";
    if (startsWith({"eth", "en", "wl"})) return "ethernet_or_wifi";
    if (startsWith({"br", "virbr"})) return "bridge";
    return "other";
}

NetworkSnapshot NetworkSnapshot::from(const NetworkSources& sources) {
    NetworkSnapshot snapshot;
    if (sources.resolverConfig) readResolverConfig(*sources.resolverConfig, snapshot);
    if (sources.routeTable) readDefaultRoute(*sources.routeTable, snapshot);
    if (sources.ipv4Interfaces) {
        // A set, so each kind appears once and the kinds come out in alphabetical order.
        std::set<std::string> kinds;
        for (const auto& name : *sources.ipv4Interfaces) kinds.insert(interfaceKind(name));
        snapshot.interfaceKinds.assign(kinds.begin(), kinds.end());
    }
    return snapshot;
}

NetworkSnapshot NetworkSnapshot::current(const SystemRoot& root) { return from(NetworkSources::read(root)); }

// The two optional strings are written only when present. fromJson reads them with
// fields::optional, so both an absent key and a null read back empty.
Json NetworkSnapshot::toJson() const {
    Json json{{"dnsServers", dnsServers}, {"dnsSearchDomains", dnsSearchDomains}, {"interfaceKinds", interfaceKinds}};
    if (primaryInterface) json["primaryInterface"] = *primaryInterface;
    if (defaultGateway) json["defaultGateway"] = *defaultGateway;
    return json;
}

NetworkSnapshot NetworkSnapshot::fromJson(const Json& json) {
    NetworkSnapshot snapshot;
    snapshot.primaryInterface = fields::optional(json, "primaryInterface", fields::string);
    snapshot.defaultGateway = fields::optional(json, "defaultGateway", fields::string);
    snapshot.dnsServers = fields::strings(json, "dnsServers");
    snapshot.dnsSearchDomains = fields::strings(json, "dnsSearchDomains");
    snapshot.interfaceKinds = fields::strings(json, "interfaceKinds");
    return snapshot;
}

} // namespace tervanquil::probe

// Mixes the fields in a fixed order. An absent interface or gateway mixes 1 or 2 in place of a
// string hash. Each list's size goes in before its items, so moving an item from one list to the
// next changes the result.
std::size_t std::hash<tervanquil::probe::NetworkSnapshot>::operator()(
    const tervanquil::probe::NetworkSnapshot& snapshot) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::string> text;
    mix(snapshot.primaryInterface ? text(*snapshot.primaryInterface) : 1);
    mix(snapshot.defaultGateway ? text(*snapshot.defaultGateway) : 2);
    for (const auto* list : {&snapshot.dnsServers, &snapshot.dnsSearchDomains, &snapshot.interfaceKinds}) {
        mix(list->size());
        for (const auto& item : *list) mix(text(item));
    }
    return seed;
}
