#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// One network-extension configuration of the machine, reduced to the facts
// the diagnosis shows. Fields of another kind than the configuration's stay
// absent.
struct NetworkConfiguration {
    enum class Kind { contentFilter, vpn, dnsProxy, appProxy, dnsSettings, pathController, other };

    std::string id; // the configuration's key in the store, a UUID text
    std::string name;
    Kind kind = Kind::other;
    bool enabled = false;
    std::optional<std::string> applicationName;
    std::optional<std::string> provider;
    std::optional<std::int64_t> filterGrade; // content filter: 1 firewall, 2 inspector
    std::optional<bool> filtersSockets;
    std::optional<bool> filtersPackets;
    std::optional<std::string> vpnServer;
    std::optional<bool> includeAllNetworks;
    std::optional<bool> excludeLocalNetworks;
    std::optional<bool> enforceRoutes;
    std::optional<bool> onDemand;
    std::optional<bool> vpnHasProxy;
    std::optional<std::int64_t> pathRuleCount;

    // Only VPNs name their application in parentheses.
    std::string displayName() const;
    // "firewall" for grade 1, "inspector" for grade 2.
    std::optional<std::string> gradeName() const;

    bool operator==(const NetworkConfiguration&) const = default;
};

// The provider by which this system's own filter is known: the path names it
// as Tervanquil and lists only the others as filters whose answers it cannot
// see.
inline constexpr std::string_view ownFilterProvider = "com.kestrelmoor.tervanquil";

// The kind's raw text, equal to its case name.
std::string_view rawValue(NetworkConfiguration::Kind kind);
std::optional<NetworkConfiguration::Kind> networkConfigurationKind(std::string_view raw);

} // namespace tervanquil
