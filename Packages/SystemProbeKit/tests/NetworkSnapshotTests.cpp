/*
 * NetworkSnapshot is built either from a tree, with current, or from NetworkSources filled in by
 * hand, with from. The checks cover the default route, the gateway, the resolver's name servers
 * and search domains, and interface kinds. Interface kinds are grouped by Linux name prefix,
 * deduplicated and sorted. Resolver text is repaired to valid UTF-8, and JSON drops absent
 * optionals but requires all three lists.
 */
#include "SystemProbeKit/NetworkSnapshot.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using tervanquil::probe::testing::fixture;

using Strings = std::vector<std::string>;

TEST(NetworkSnapshot, ReadsRouteAndResolver) {
    const auto laptop = NetworkSnapshot::current(fixture("laptop"));
    EXPECT_EQ(laptop.primaryInterface, "enp0s31f6");  // the lower metric of two default routes
    EXPECT_EQ(laptop.defaultGateway, "10.0.0.1");
    EXPECT_TRUE(laptop.hasRoute());
    EXPECT_EQ(laptop.dnsServers, (Strings{"10.0.0.53", "10.0.0.54", "10.0.0.53"}));
    EXPECT_EQ(laptop.dnsSearchDomains, (Strings{"corp.example.com", "lab.example.com"}));
    EXPECT_TRUE(laptop.interfaceKinds.empty());  // no kernel behind a fixture

    // A default route through a tunnel has no router; a route that is not up
    // does not count.
    const auto server = NetworkSnapshot::current(fixture("server"));
    EXPECT_EQ(server.primaryInterface, "wg0");
    // The tunnel route sets the interface but leaves the gateway absent, and hasRoute still holds.
    EXPECT_FALSE(server.defaultGateway);
    EXPECT_TRUE(server.hasRoute());
    EXPECT_EQ(server.dnsServers, (Strings{"::1"}));
    EXPECT_EQ(server.dnsSearchDomains, (Strings{"example.net"}));
}

TEST(NetworkSnapshot, NothingReadableGivesTheEmptySnapshot) {
    const auto snapshot = NetworkSnapshot::current(fixture("empty"));
    EXPECT_EQ(snapshot, NetworkSnapshot{});
    EXPECT_FALSE(snapshot.hasRoute());
    // Compact output lists keys in sorted order, and the absent interface and gateway produce no
    // keys at all.
    EXPECT_EQ(writeJson(snapshot.toJson(), false), R"({"dnsSearchDomains":[],"dnsServers":[],"interfaceKinds":[]})");
}

TEST(NetworkSnapshot, InterfaceKindsByLinuxNamePrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"eth0", "ethernet_or_wifi"}, {"enp0s31f6", "ethernet_or_wifi"}, {"wlp2s0", "ethernet_or_wifi"},
        {"wlan0", "ethernet_or_wifi"}, {"tun0", "vpn"}, {"tap1", "vpn"}, {"wg0", "vpn"}, {"ppp0", "vpn"},
        {"br0", "bridge"}, {"br-1a2b3c", "bridge"}, {"virbr0", "bridge"}, {"lo", "other"},
        {"docker0", "other"}, {"Eth0", "other"},
    };
    // Matching is by case-sensitive prefix, so "Eth0" and "docker0" fall to other, while "br-…"
    // and "virbr0" count as bridges.
    for (const auto& [name, kind] : cases) EXPECT_EQ(NetworkSnapshot::interfaceKind(name), kind) << name;

    NetworkSources sources;
    sources.ipv4Interfaces = Strings{"lo", "eth0", "wlan0", "wg0", "eth0", "docker0"};
    // lo and docker0 both map to other, eth0 twice and wlan0 map to ethernet_or_wifi, and wg0 maps
    // to vpn. Only the three distinct kinds remain, in sorted order.
    EXPECT_EQ(NetworkSnapshot::from(sources).interfaceKinds, (Strings{"ethernet_or_wifi", "other", "vpn"}));
}

TEST(NetworkSnapshot, SearchDomainsAreLowerCasedOnceAndSorted) {
    NetworkSources sources;
    sources.resolverConfig = "domain Zeta.example\nsearch b.example A.example a.EXAMPLE zeta.example\n";
    // The domain line and the search line are merged, lowercased and deduplicated, so "A.example",
    // "a.EXAMPLE" and "Zeta.example" collapse into single entries.
    EXPECT_EQ(NetworkSnapshot::from(sources).dnsSearchDomains, (Strings{"a.example", "b.example", "zeta.example"}));
    sources.resolverConfig = "domain Only.Example\n";
    // With no search line, the domain line alone supplies the list.
    EXPECT_EQ(NetworkSnapshot::from(sources).dnsSearchDomains, (Strings{"only.example"}));
    // The resolver honours the last search line only.
    sources.resolverConfig = "search old.example\nsearch new.example\n";
    EXPECT_EQ(NetworkSnapshot::from(sources).dnsSearchDomains, (Strings{"new.example"}));
}

TEST(NetworkSnapshot, ResolverTextsThatAreNotUTF8AreRepaired) {
    NetworkSources sources;
    sources.resolverConfig = "nameserver 10.0.0.\xFF\nsearch Corp\xE9.example b.example\ndomain x\xC3.example\n";
    const auto snapshot = NetworkSnapshot::from(sources);
    // The invalid trailing byte becomes the three-byte replacement sequence.
    EXPECT_EQ(snapshot.dnsServers, (Strings{"10.0.0.\xEF\xBF\xBD"}));
    // Lowercasing changes only "Corp". The repaired domain entry is still merged and sorted with
    // the rest.
    EXPECT_EQ(snapshot.dnsSearchDomains, (Strings{"b.example", "corp\xEF\xBF\xBD.example", "x\xEF\xBF\xBD.example"}));
    // Once repaired, the text can be serialised without the writer throwing.
    EXPECT_NO_THROW(writeJson(snapshot.toJson(), false));
}

TEST(NetworkSnapshot, LiveMachineKindsAreKnownSortedAndDistinct) {
    const auto kinds = NetworkSnapshot::current().interfaceKinds;
    const std::set<std::string> known{"bridge", "ethernet_or_wifi", "other", "vpn"};
    for (const auto& kind : kinds) EXPECT_TRUE(known.count(kind)) << kind;
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
    // A set of the same size proves that no kind repeats.
    EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()).size(), kinds.size());
}

TEST(NetworkSnapshot, JsonLeavesOutAbsentValuesAndRequiresTheLists) {
    NetworkSnapshot snapshot;
    snapshot.primaryInterface = "eth0";
    snapshot.dnsServers = {"10.0.0.53"};
    const auto json = snapshot.toJson();
    // An absent gateway is left out instead of being written as null.
    EXPECT_FALSE(json.contains("defaultGateway"));
    EXPECT_EQ(NetworkSnapshot::fromJson(json), snapshot);
    // Equal snapshots must also hash equally, so the decoded copy has to match field for field.
    EXPECT_EQ(std::hash<NetworkSnapshot>{}(NetworkSnapshot::fromJson(json)), std::hash<NetworkSnapshot>{}(snapshot));

    auto missing = json;
    missing.erase("interfaceKinds");
    // The lists are required even when empty, so dropping one makes decoding throw.
    EXPECT_THROW(NetworkSnapshot::fromJson(missing), JsonDecodingError);
    auto mistyped = json;
    // A list with a non-string element is rejected as a whole.
    mistyped["dnsServers"] = Json::array({"ok", 5});
    EXPECT_THROW(NetworkSnapshot::fromJson(mistyped), JsonDecodingError);
}
