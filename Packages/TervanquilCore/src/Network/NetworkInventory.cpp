/*
 * Queries over a gathered snapshot of network state: the content filters in display order, and the
 * VPN name behind a network interface.
 */
#include "TervanquilCore/Network/NetworkInventory.hpp"

#include "TextScan.hpp"

#include <algorithm>

namespace tervanquil {

// The proxy starts from an empty dictionary, and the snapshot is stamped with the time of
// construction.
NetworkInventory::NetworkInventory() : proxy(PlistDictionary{}), gathered(currentDate()) {}

std::vector<NetworkConfiguration> NetworkInventory::contentFilters() const {
    std::vector<NetworkConfiguration> filters;
    for (const auto& configuration : configurations) {
        if (configuration.kind == NetworkConfiguration::Kind::contentFilter) filters.push_back(configuration);
    }
    std::stable_sort(filters.begin(), filters.end(), [](const auto& a, const auto& b) {
        // A filter without a grade sorts as grade 9, after grades 1 and 2; ties are ordered by
        // name.
        const auto gradeA = a.filterGrade.value_or(9), gradeB = b.filterGrade.value_or(9);
        if (gradeA != gradeB) return gradeA < gradeB;
        return a.name < b.name;
    });
    return filters;
}

// The interface maps to a service id, which is uppercased and matched against the VPN list first,
// then against uppercased configuration ids. The first match wins.
std::optional<std::string> NetworkInventory::vpnName(const std::string& interface) const {
    const auto found = interfaceServices.find(interface);
    if (found == interfaceServices.end()) return std::nullopt;
    const std::string service = textscan::asciiUppercased(found->second);
    for (const auto& vpn : vpns) {
        if (vpn.id == service) return vpn.name;
    }
    for (const auto& configuration : configurations) {
        if (textscan::asciiUppercased(configuration.id) == service) return configuration.name;
    }
    return std::nullopt;
}

} // namespace tervanquil
