#pragma once

#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Network/DNSConfiguration.hpp"
#include "TervanquilCore/Network/NetworkConfiguration.hpp"
#include "TervanquilCore/Network/ProxyConfiguration.hpp"
#include "TervanquilCore/Network/SystemExtensionList.hpp"
#include "TervanquilCore/Network/VPNList.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// The machine's network setup at one moment, filled field by field by the
// network probe.
struct NetworkInventory {
    std::vector<NetworkConfiguration> configurations;
    std::vector<SystemExtensionInfo> extensions;
    std::vector<VPNService> vpns;
    std::vector<DNSResolver> dns;
    ProxyConfiguration proxy;
    std::optional<bool> applicationFirewall;
    std::map<std::string, std::string> interfaceLabels;   // interface name to its label
    std::map<std::string, std::string> interfaceServices; // interface name to its network service id
    Date gathered;

    // The empty inventory, gathered now.
    NetworkInventory();

    // Content filters by grade (none counts as 9), then name.
    std::vector<NetworkConfiguration> contentFilters() const;

    // The VPN that owns an interface: its service's name, else the name of
    // the configuration with that id.
    std::optional<std::string> vpnName(const std::string& interface) const;

    bool operator==(const NetworkInventory&) const = default;
};

} // namespace tervanquil
