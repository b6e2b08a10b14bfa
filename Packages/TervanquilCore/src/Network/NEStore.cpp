/*
 * Reads a network-configuration store given as keyed-archive bytes into a list of
 * `NetworkConfiguration`. The archive is first flattened by `KeyedArchive::resolveTop`. Each top
 * entry whose key has exactly 36 characters and whose value is a dictionary becomes one
 * configuration. `configuration` picks the kind from the first section the entry has, in a fixed
 * order, and copies that section's fields. The list is then sorted by kind and name.
 */
#include "TervanquilCore/Network/NEStore.hpp"

#include "TervanquilCore/Network/KeyedArchive.hpp"
#include "TextScan.hpp"

#include <algorithm>

namespace tervanquil::NEStore {

namespace {

using Kind = NetworkConfiguration::Kind;

// A key whose value has another type counts as missing.
template <class T>
std::optional<T> optionalValue(const PlistDictionary& dictionary, const std::string& key) {
    if (const auto* value = plistValue<T>(dictionary, key)) return *value;
    return std::nullopt;
}

bool enabledFlag(const PlistDictionary& section, bool otherwise) {
    return optionalValue<bool>(section, "Enabled").value_or(otherwise);
}

// The name falls back to the id. Sections are tried in order (ContentFilter, VPN, DNSProxy,
// AppProxy, DNSSettings, PathController), so an entry holding both ContentFilter and VPN becomes a
// content filter only.
NetworkConfiguration configuration(const std::string& id, const PlistDictionary& entry) {
    NetworkConfiguration result;
    result.id = id;
    result.name = optionalValue<std::string>(entry, "Name").value_or(id);
    result.applicationName = optionalValue<std::string>(entry, "ApplicationName");

    if (const auto* filter = plistValue<PlistDictionary>(entry, "ContentFilter")) {
        result.kind = Kind::contentFilter;
        // A missing "Enabled" means off for filters, VPNs and proxies, but on for DNS settings;
        // path controllers and other kinds are always on.
        result.enabled = enabledFlag(*filter, false);
        result.filterGrade = optionalValue<std::int64_t>(*filter, "FilterGrade");
        if (const auto* provider = plistValue<PlistDictionary>(*filter, "Provider")) {
            result.provider = optionalValue<std::string>(*provider, "PluginType");
            result.filtersSockets = optionalValue<bool>(*provider, "FilterSockets");
            result.filtersPackets = optionalValue<bool>(*provider, "FilterPackets");
        }
    } else if (const auto* vpn = plistValue<PlistDictionary>(entry, "VPN")) {
        result.kind = Kind::vpn;
        result.enabled = enabledFlag(*vpn, false);
        result.onDemand = optionalValue<bool>(*vpn, "OnDemandEnabled");
        // Set on every VPN, so the field has a value for each of them even without a Protocol
        // section.
        result.vpnHasProxy = false;
        if (const auto* protocol = plistValue<PlistDictionary>(*vpn, "Protocol")) {
            result.provider = optionalValue<std::string>(*protocol, "NEProviderBundleIdentifier");
            // The provider bundle identifier wins; PluginType is used only when it is absent.
            if (!result.provider) result.provider = optionalValue<std::string>(*protocol, "PluginType");
            result.vpnServer = optionalValue<std::string>(*protocol, "ServerAddress");
            result.includeAllNetworks = optionalValue<bool>(*protocol, "IncludeAllNetworks");
            result.excludeLocalNetworks = optionalValue<bool>(*protocol, "ExcludeLocalNetworks");
            result.enforceRoutes = optionalValue<bool>(*protocol, "EnforceRoutes");
            result.vpnHasProxy = plistValue<PlistDictionary>(*protocol, "ProxySettings") != nullptr;
        }
    } else if (const auto* dnsProxy = plistValue<PlistDictionary>(entry, "DNSProxy")) {
        result.kind = Kind::dnsProxy;
        result.enabled = enabledFlag(*dnsProxy, false);
        if (const auto* protocol = plistValue<PlistDictionary>(*dnsProxy, "Protocol")) {
            result.provider = optionalValue<std::string>(*protocol, "ProviderBundleIdentifier");
        }
    } else if (const auto* appProxy = plistValue<PlistDictionary>(entry, "AppProxy")) {
        result.kind = Kind::appProxy;
        result.enabled = enabledFlag(*appProxy, false);
    } else if (const auto* dnsSettings = plistValue<PlistDictionary>(entry, "DNSSettings")) {
        result.kind = Kind::dnsSettings;
        result.enabled = enabledFlag(*dnsSettings, true);
    } else if (const auto* pathController = plistValue<PlistDictionary>(entry, "PathController")) {
        result.kind = Kind::pathController;
        result.enabled = true;
        if (const auto* rules = plistValue<PlistArray>(*pathController, "Rules")) {
            // Only the number of rules is kept; the rules themselves are not read.
            result.pathRuleCount = static_cast<std::int64_t>(rules->size());
        }
    } else {
        result.kind = Kind::other;
        result.enabled = true;
    }
    return result;
}

} // namespace

std::vector<NetworkConfiguration> parse(std::span<const std::uint8_t> bytes) {
    std::vector<NetworkConfiguration> result;
    const auto top = KeyedArchive::resolveTop(bytes);
    // A store that does not parse yields an empty list.
    if (!top) return result;
    for (const auto& [key, value] : *top) {
        const auto* entry = value.get<PlistDictionary>();
        // The length is counted by `characterCount`, not in bytes.
        if (!entry || textscan::characterCount(key) != 36) continue;
        result.push_back(configuration(key, *entry));
    }
    // Kinds are compared by their raw names, so the order is alphabetical (appProxy,
    // contentFilter, dnsProxy, dnsSettings, other, pathController, vpn), not the enumeration's
    // order. Equal kinds and names keep the store's order.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        const auto kindA = rawValue(a.kind), kindB = rawValue(b.kind);
        if (kindA != kindB) return kindA < kindB;
        return a.name < b.name; // byte order of UTF-8 is code-point order
    });
    return result;
}

} // namespace tervanquil::NEStore
