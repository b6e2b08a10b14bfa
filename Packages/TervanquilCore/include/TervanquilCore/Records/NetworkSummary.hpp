#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"

#include <map>
#include <string>
#include <vector>

namespace tervanquil {

// The network setup as plain text, the form in which it travels with the
// connection export and into the PDF report. Lists keep the inventory's
// order; every fact is a text under a fixed snake_case key.
struct NetworkSummary {
    struct Item {
        std::string name;
        std::map<std::string, std::string> detail;

        bool operator==(const Item&) const = default;
    };

    std::vector<Item> contentFilters;   // "type", "enabled", "provider"
    std::vector<Item> vpns;             // "state", "provider", "server", "all_traffic", "local_network_excluded"
    std::vector<Item> systemExtensions; // "kind", "team", "state", "version"; stale ones left out
    std::map<std::string, std::string> proxy; // "pac", "auto_discovery", "web", "secure_web", "socks", "not_proxied"
    std::vector<Item> dnsResolvers;     // "domain", "servers", "interface", "scoped"

    NetworkSummary() = default;
    explicit NetworkSummary(const NetworkInventory& inventory);

    bool operator==(const NetworkSummary&) const = default;
};

Json toJson(const NetworkSummary::Item& item);
void fromJson(const Json& json, NetworkSummary::Item& out);
Json toJson(const NetworkSummary& summary);
void fromJson(const Json& json, NetworkSummary& out);

} // namespace tervanquil
