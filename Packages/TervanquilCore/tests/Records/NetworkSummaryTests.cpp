/*
 * Checks that NetworkSummary turns a raw NetworkInventory into flat items, each a name with a map
 * of string details, for content filters, VPNs, system extensions and DNS resolvers, plus a proxy
 * map of plain strings. Two small builders set only the fields each kind of configuration needs,
 * and the digest test then adjusts single entries by index. The JSON form is checked both ways: an
 * empty summary still writes all five keys, a full one reads back equal, and dropping a key makes
 * decoding throw.
 */
#include "TervanquilCore/Records/NetworkSummary.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

// Builds a content-filter configuration; the grade and the provider are optional so that filters
// without either can be tried.
NetworkConfiguration filter(std::string id, std::string name, std::optional<std::int64_t> grade, bool enabled,
                            std::optional<std::string> provider) {
    NetworkConfiguration c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = NetworkConfiguration::Kind::contentFilter;
    c.enabled = enabled;
    c.filterGrade = grade;
    c.provider = std::move(provider);
    return c;
}

// Builds a VPN configuration with only id, name and enabled set; the digest test adds provider,
// server and routing flags to one of them afterwards.
NetworkConfiguration vpn(std::string id, std::string name, bool enabled) {
    NetworkConfiguration c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = NetworkConfiguration::Kind::vpn;
    c.enabled = enabled;
    return c;
}

TEST(NetworkSummary, EmptyInventoryKeepsEveryKey) {
    // An empty inventory must digest to exactly the default-constructed summary, so no list gains
    // a placeholder item.
    NetworkSummary summary{NetworkInventory()};
    EXPECT_EQ(summary, NetworkSummary());
    // Empty lists and the empty proxy map are still written, which is what lets the strict decoder
    // below accept an empty summary.
    EXPECT_EQ(JSONWriter::compact().write(toJson(summary)),
              R"({"contentFilters":[],"vpns":[],"systemExtensions":[],"proxy":{},"dnsResolvers":[]})");
}

TEST(NetworkSummary, DigestsEachList) {
    NetworkInventory inventory;
    inventory.configurations = {
        filter("C1", "Web guard", 2, true, "org.example.guard"),
        filter("C2", "Other", 3, false, std::nullopt),
        filter("C3", "Plain", std::nullopt, true, "p"),
        vpn("a1b2-c3", "Office", false),
        vpn("d4e5", "Home", true),
        vpn("f6", "Spare", false),
    };
    // Index 3 is the first VPN, "Office", after the three filters.
    inventory.configurations[3].provider = "org.example.vpn";
    inventory.configurations[3].vpnServer = "vpn.example.org";
    inventory.configurations[3].includeAllNetworks = true;
    inventory.configurations[3].excludeLocalNetworks = false;
    // The service id "A1B2-C3" differs from the configuration id "a1b2-c3" only in case, yet it
    // supplies Office's "Connected" state; "ZZ" matches no configuration.
    inventory.vpns = {{"A1B2-C3", "Office", "Connected", "IKEv2", true}, {"ZZ", "Orphan", "Connected", "", true}};
    // Of these three extensions only the activated network extension reaches the summary; the
    // terminated one and the one awaiting uninstall are dropped.
    inventory.extensions = {
        {"com.apple.system_extension.network_extension", "T1", "org.example.f", "1.0/1", "Filter", "activated enabled", true, true},
        {"com.apple.system_extension.endpoint_security", "T2", "org.example.e", "2", "Old", "terminated waiting to uninstall on reboot", false, false},
        {"com.apple.system_extension.driver_extension", "T3", "org.example.d", "3", "Gone", "activated waiting for user uninstall", false, false},
    };
    // The first resolver has no domain but has servers and an interface; the second has a domain,
    // no servers and no interface, and shows as scoped.
    inventory.dns = {
        {1, false, std::nullopt, {}, {"10.0.0.53", "10.0.0.54"}, "en0", 200000, {}, true},
        {2, true, "local", {}, {}, std::nullopt, 300000, {"mdns"}, true},
    };
    inventory.proxy.autoDiscovery = true;
    inventory.proxy.http = ProxyServer{"proxy.example.org", 3128};
    inventory.proxy.socks = ProxyServer{"socks.example.org", 1080};
    inventory.proxy.exceptions = {"*.local", "169.254/16"};

    NetworkSummary summary(inventory);

    // Ordered by grade: the inspector after nothing of grade 1, then the rest by name.
    ASSERT_EQ(summary.contentFilters.size(), 3u);
    EXPECT_EQ(summary.contentFilters[0],
              (NetworkSummary::Item{"Web guard", {{"type", "inspector"}, {"enabled", "yes"}, {"provider", "org.example.guard"}}}));
    // Grade 3 and a missing grade both read as "filter"; only grade 2 reads as "inspector".
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(summary.contentFilters[i].detail.at("type"), "filter");
    // C2 has no provider and lands at index 1; a missing provider becomes an empty string, not a
    // missing key.
    EXPECT_EQ(summary.contentFilters[1].detail.at("provider"), "");

    ASSERT_EQ(summary.vpns.size(), 3u); // configurations only, not the orphan service
    // The state comes from the matched service even though Office itself is disabled, and the
    // detail holds exactly these five keys.
    EXPECT_EQ(summary.vpns[0].detail,
              (std::map<std::string, std::string>{{"state", "Connected"}, {"provider", "org.example.vpn"},
                                                  {"server", "vpn.example.org"}, {"all_traffic", "yes"},
                                                  {"local_network_excluded", "no"}}));
    // Without a matching service the state falls back to the configuration's flag: enabled gives
    // "enabled", disabled gives "off".
    EXPECT_EQ(summary.vpns[1].detail.at("state"), "enabled");
    EXPECT_EQ(summary.vpns[2].detail.at("state"), "off");
    // An unset includeAllNetworks reads as "no".
    EXPECT_EQ(summary.vpns[2].detail.at("all_traffic"), "no");

    ASSERT_EQ(summary.systemExtensions.size(), 1u);
    // The kind's reverse-DNS identifier becomes words; the team, state and version are carried
    // over as given.
    EXPECT_EQ(summary.systemExtensions[0],
              (NetworkSummary::Item{"Filter", {{"kind", "network extension"}, {"team", "T1"},
                                               {"state", "activated enabled"}, {"version", "1.0/1"}}}));

    // Servers become host:port, the http entry is named "web", and exceptions are joined with a
    // comma and a space.
    EXPECT_EQ(summary.proxy, (std::map<std::string, std::string>{{"auto_discovery", "on"},
                                                                 {"web", "proxy.example.org:3128"},
                                                                 {"socks", "socks.example.org:1080"},
                                                                 {"not_proxied", "*.local, 169.254/16"}}));

    ASSERT_EQ(summary.dnsResolvers.size(), 2u);
    // A resolver without a domain is named "default"; its servers are joined the same way as the
    // proxy exceptions.
    EXPECT_EQ(summary.dnsResolvers[0], (NetworkSummary::Item{"#1", {{"domain", "default"}, {"servers", "10.0.0.53, 10.0.0.54"},
                                                                    {"interface", "en0"}, {"scoped", "no"}}}));
    // Missing servers and a missing interface become empty strings, so every key stays present.
    EXPECT_EQ(summary.dnsResolvers[1], (NetworkSummary::Item{"#2", {{"domain", "local"}, {"servers", ""},
                                                                    {"interface", ""}, {"scoped", "yes"}}}));

    // The JSON form reads back to the same value; every key is required.
    NetworkSummary back;
    // Decoding into a default summary must reproduce every field, empty strings included.
    fromJson(toJson(summary), back);
    EXPECT_EQ(back, summary);
    auto json = toJson(summary);
    // Removing one top-level key must make decoding fail rather than leave that field empty.
    json.erase("proxy");
    EXPECT_THROW(fromJson(json, back), DecodingError);
}

} // namespace
} // namespace tervanquil
