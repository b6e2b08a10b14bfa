/*
 * Flattens a NetworkInventory into lists of named items with text details, plus one proxy
 * dictionary, for display and for JSON. The constructor reads each part of the inventory once. It
 * turns booleans and optional fields into plain texts such as "yes", "no" or "", so readers of the
 * summary never meet a missing value. The toJson and fromJson overloads for Item and
 * NetworkSummary mirror each other key for key. Decoding reads all five top-level keys, and
 * requiredDictionary throws DecodingError when a dictionary is absent or is not an object.
 */
#include "TervanquilCore/Records/NetworkSummary.hpp"

#include "TervanquilCore/Base/TextJoin.hpp"

namespace tervanquil {

namespace {

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// Only the bytes a to z change, so digits, punctuation and the bytes of UTF-8 sequences pass
// through untouched.
std::string asciiUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string hostAndPort(const ProxyServer& server) { return server.host + ":" + std::to_string(server.port); }

Json toJson(const std::map<std::string, std::string>& dictionary) {
    // Each entry becomes one string member; an empty map gives an empty JSON object.
    Json object = Json::object();
    for (const auto& [key, value] : dictionary) object[key] = value;
    return object;
}

// A required object of texts.
std::map<std::string, std::string> requiredDictionary(const ObjectReader& reader, std::string_view key) {
    // A missing key and a non-object value throw different DecodingError messages, and each member
    // value is decoded as text through fromJson.
    const Json* json = reader.find(key);
    if (!json) throw DecodingError("No value associated with key \"" + std::string(key) + "\".");
    if (!json->is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : json->items()) {
        std::string text;
        fromJson(value, text);
        out.emplace(name, std::move(text));
    }
    return out;
}

} // namespace

NetworkSummary::NetworkSummary(const NetworkInventory& inventory) {
    for (const auto& filter : inventory.contentFilters()) {
        // Grade 1 reads as "firewall", 2 as "inspector", and any other grade as the generic
        // "filter".
        std::string type = filter.filterGrade == 1 ? "firewall" : filter.filterGrade == 2 ? "inspector" : "filter";
        contentFilters.push_back({filter.displayName(),
                                  {{"type", type},
                                   {"enabled", yesNo(filter.enabled)},
                                   {"provider", filter.provider.value_or("")}}});
    }

    for (const auto& configuration : inventory.configurations) {
        if (configuration.kind != NetworkConfiguration::Kind::vpn) continue;
        // The VPN list writes identifiers in upper case; the preferences may not.
        const std::string id = asciiUpper(configuration.id);
        // Without a matching VPN service, the configuration's own flag decides the state. The
        // first service whose id equals the upper-cased id replaces it, so configuration "ab12"
        // takes the state of service "AB12".
        std::string state = configuration.enabled ? "enabled" : "off";
        for (const auto& service : inventory.vpns) {
            if (service.id == id) {
                state = service.state;
                break;
            }
        }
        vpns.push_back({configuration.displayName(),
                        {{"state", state},
                         {"provider", configuration.provider.value_or("")},
                         {"server", configuration.vpnServer.value_or("")},
                         {"all_traffic", yesNo(configuration.includeAllNetworks.value_or(false))},
                         {"local_network_excluded", yesNo(configuration.excludeLocalNetworks.value_or(false))}}});
    }

    for (const auto& extension : inventory.extensions) {
        // Stale extensions are left out entirely, so they reach neither the JSON nor the report
        // built from it.
        if (extension.isStale()) continue;
        systemExtensions.push_back({extension.name,
                                    {{"kind", extension.kind()},
                                     {"team", extension.teamID},
                                     {"state", extension.state},
                                     {"version", extension.version}}});
    }

    const auto& settings = inventory.proxy;
    // Only settings that are present get a key, so a direct connection leaves proxy empty; the
    // underscores in keys become spaces in the report.
    if (settings.pacURL) proxy["pac"] = *settings.pacURL;
    if (settings.autoDiscovery) proxy["auto_discovery"] = "on";
    if (settings.http) proxy["web"] = hostAndPort(*settings.http);
    if (settings.https) proxy["secure_web"] = hostAndPort(*settings.https);
    if (settings.socks) proxy["socks"] = hostAndPort(*settings.socks);
    if (!settings.exceptions.empty()) proxy["not_proxied"] = joined(settings.exceptions, ", ");

    for (const auto& resolver : inventory.dns) {
        // Resolver number 2 is named "#2", and an absent domain reads "default".
        dnsResolvers.push_back({"#" + std::to_string(resolver.number),
                                {{"domain", resolver.domain.value_or("default")},
                                 {"servers", joined(resolver.nameservers, ", ")},
                                 {"interface", resolver.interface.value_or("")},
                                 {"scoped", yesNo(resolver.scoped)}}});
    }
}

Json toJson(const NetworkSummary::Item& item) {
    Json json = Json::object();
    json["name"] = item.name;
    json["detail"] = toJson(item.detail);
    return json;
}

void fromJson(const Json& json, NetworkSummary::Item& out) {
    ObjectReader reader(json);
    out.name = reader.required<std::string>("name");
    out.detail = requiredDictionary(reader, "detail");
}

// The member names are the ones fromJson reads, so a summary survives a round trip through JSON.
Json toJson(const NetworkSummary& summary) {
    Json json = Json::object();
    json["contentFilters"] = toJson(summary.contentFilters);
    json["vpns"] = toJson(summary.vpns);
    json["systemExtensions"] = toJson(summary.systemExtensions);
    json["proxy"] = toJson(summary.proxy);
    json["dnsResolvers"] = toJson(summary.dnsResolvers);
    return json;
}

// Each of the five keys is read with required or requiredDictionary, and the latter throws
// DecodingError when its key is absent.
void fromJson(const Json& json, NetworkSummary& out) {
    ObjectReader reader(json);
    out.contentFilters = reader.required<std::vector<NetworkSummary::Item>>("contentFilters");
    out.vpns = reader.required<std::vector<NetworkSummary::Item>>("vpns");
    out.systemExtensions = reader.required<std::vector<NetworkSummary::Item>>("systemExtensions");
    out.proxy = requiredDictionary(reader, "proxy");
    out.dnsResolvers = reader.required<std::vector<NetworkSummary::Item>>("dnsResolvers");
}

} // namespace tervanquil
