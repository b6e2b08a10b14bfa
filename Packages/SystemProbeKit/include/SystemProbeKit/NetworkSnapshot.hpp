#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SystemProbeKit/Json.hpp"
#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

// What the network snapshot is made from, each part absent when it could not
// be read: the IPv4 routing table, the resolver configuration and the names
// of the interfaces that have an IPv4 address.
struct NetworkSources {
    std::optional<std::string> routeTable;        // /proc/net/route
    std::optional<std::string> resolverConfig;    // /etc/resolv.conf
    std::optional<std::vector<std::string>> ipv4Interfaces;

    // The live root asks the kernel for the interfaces; a fixture root has none.
    static NetworkSources read(const SystemRoot& root = SystemRoot::live());
};

struct NetworkSnapshot {
    std::optional<std::string> primaryInterface;
    std::optional<std::string> defaultGateway;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dnsSearchDomains;
    std::vector<std::string> interfaceKinds;

    bool hasRoute() const { return primaryInterface.has_value(); }

    static NetworkSnapshot current(const SystemRoot& root = SystemRoot::live());
    static NetworkSnapshot from(const NetworkSources& sources);

    // "vpn", "ethernet_or_wifi", "bridge" or "other", by the Linux name prefix.
    static std::string interfaceKind(std::string_view interfaceName);

    Json toJson() const;
    static NetworkSnapshot fromJson(const Json& json);
    bool operator==(const NetworkSnapshot&) const = default;
};

} // namespace tervanquil::probe

template <>
struct std::hash<tervanquil::probe::NetworkSnapshot> {
    std::size_t operator()(const tervanquil::probe::NetworkSnapshot& snapshot) const noexcept;
};
