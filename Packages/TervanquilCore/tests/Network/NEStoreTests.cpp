/*
 * Checks that NEStore::parse turns a stored set of network-extension configurations, given as
 * binary or XML property-list bytes, into a sorted vector of NetworkConfiguration values. It also
 * checks how each section kind fills fields and defaults. The tests feed it fixture bytes or
 * hand-written keyed archives with `$objects` and `$top`. They then compare whole configurations,
 * or single fields, by index, so they depend on the order the parser sorts into. Other tests cover
 * bytes that give an empty result, `displayName`, and the mapping between a Kind and its raw text.
 */
#include "TervanquilCore/Network/NEStore.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

using Kind = NetworkConfiguration::Kind;

TEST(NEStore, ReadsEveryConfigurationOfTheStore) {
    // Both fixtures must give identical results, so every expectation below runs once per format;
    // SCOPED_TRACE names the format that failed.
    for (const char* name : {"ne-store.bplist", "ne-store.xml"}) {
        SCOPED_TRACE(name);
        const auto configurations = NEStore::parse(fixtures::fixtureBytes(name));
        // ASSERT rather than EXPECT, so a short result stops the test before the fixed indexes
        // below read past the end.
        ASSERT_EQ(configurations.size(), 6u);

        // Sorted by the kind's raw text, then name.
        std::vector<Kind> kinds;
        for (const auto& c : configurations) kinds.push_back(c.kind);
        // The raw texts "appProxy", "contentFilter", "dnsSettings", "other", "pathController" and
        // "vpn" are in ascending byte order. This lets each index below be matched to one kind
        // without searching.
        EXPECT_EQ(kinds, (std::vector<Kind>{Kind::appProxy, Kind::contentFilter, Kind::dnsSettings, Kind::other,
                                            Kind::pathController, Kind::vpn}));

        // Whole-value comparison means that any field the parser sets beyond those listed, such as
        // a default flag, fails the test. Each fixture entry must therefore yield exactly these
        // values.
        NetworkConfiguration appProxy;
        appProxy.id = "A1A2A3A4-B1B2-C1C2-D1D2-E1E2E3E4E5E6";
        appProxy.name = "Relay";
        appProxy.kind = Kind::appProxy;
        EXPECT_EQ(configurations[0], appProxy); // no "Enabled": off

        NetworkConfiguration filter;
        filter.id = "0E0D1C2B-3A49-4857-9665-748392A1B0C0";
        filter.name = "Tervanquil";
        filter.kind = Kind::contentFilter;
        filter.enabled = true;
        filter.applicationName = "Tervanquil";
        filter.provider = "com.kestrelmoor.tervanquil";
        // The raw grade number is kept as read; whether it has a name is left to gradeName.
        filter.filterGrade = 1;
        filter.filtersSockets = true;
        filter.filtersPackets = false;
        EXPECT_EQ(configurations[1], filter);

        // Only the name and the default are pinned for this entry; its other fields are not
        // compared.
        EXPECT_EQ(configurations[2].name, "Encrypted DNS");
        EXPECT_TRUE(configurations[2].enabled); // DNS settings are on unless they say otherwise

        // "$null" as the name: named by its key; no section: other, enabled.
        EXPECT_EQ(configurations[3].name, "99999999-8888-7777-6666-555555555555");
        EXPECT_TRUE(configurations[3].enabled);

        // The parser stores how many path rules the entry holds rather than the rules themselves.
        EXPECT_EQ(configurations[4].pathRuleCount, 3);
        EXPECT_TRUE(configurations[4].enabled);

        NetworkConfiguration vpn;
        vpn.id = "5F5E5D5C-5B5A-4959-8857-565554535251";
        vpn.name = "Office";
        vpn.kind = Kind::vpn;
        vpn.enabled = true;
        vpn.applicationName = "Corporate Client";
        vpn.provider = "com.corp.vpn.extension";
        vpn.vpnServer = "vpn.corp.example";
        vpn.includeAllNetworks = true;
        vpn.excludeLocalNetworks = false;
        vpn.enforceRoutes = true;
        vpn.onDemand = false;
        vpn.vpnHasProxy = true;
        EXPECT_EQ(configurations[5], vpn);
        // For a VPN whose application name differs from its own name, displayName appends the
        // application name in parentheses.
        EXPECT_EQ(configurations[5].displayName(), "Office (Corporate Client)");
    }
}

// Neither input raises an error: no bytes at all, and a readable list whose root is an array
// rather than the archive dictionary, both give an empty vector.
TEST(NEStore, UnusableBytesGiveNoConfigurations) {
    EXPECT_TRUE(NEStore::parse(std::vector<std::uint8_t>{}).empty());
    const std::string rootArray = R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)";
    EXPECT_TRUE(NEStore::parse(std::vector<std::uint8_t>(rootArray.begin(), rootArray.end())).empty());
}

// The archive's `$objects` holds only the null marker, so each entry under `$top` is read as an
// inline dictionary rather than through object references.
TEST(NetworkConfiguration, SectionsAndTheirDefaults) {
    // Built through a hand-written XML archive: each entry is a plain
    // dictionary, no references needed.
    const std::string xml = R"(<?xml version="1.0"?>
<plist version="1.0"><dict>
<key>$objects</key><array><string>$null</string></array>
<key>$top</key><dict>
  <key>00000000-0000-0000-0000-000000000001</key><dict>
    <key>Name</key><string>Both</string>
    <key>ContentFilter</key><dict><key>FilterGrade</key><integer>3</integer></dict>
    <key>VPN</key><dict><key>Enabled</key><true/></dict></dict>
  <key>00000000-0000-0000-0000-000000000002</key><dict>
    <key>Name</key><string>Bare VPN</string>
    <key>ContentFilter</key><string>not a section</string>
    <key>VPN</key><dict><key>Protocol</key><string>no dictionary</string></dict></dict>
  <key>00000000-0000-0000-0000-000000000003</key><dict>
    <key>Name</key><string>Proxy DNS</string>
    <key>DNSProxy</key><dict><key>Enabled</key><true/>
      <key>Protocol</key><dict><key>ProviderBundleIdentifier</key><string>com.dns.ext</string></dict></dict></dict>
  <key>00000000-0000-0000-0000-000000000004</key><string>no dictionary</string>
</dict></dict></plist>)";
    const auto configurations = NEStore::parse(std::vector<std::uint8_t>(xml.begin(), xml.end()));
    // Four keys sit under `$top`, but entry 4 is a string, not a dictionary, so only three
    // configurations come out.
    ASSERT_EQ(configurations.size(), 3u);

    // Sorting by kind text, "contentFilter" < "dnsProxy" < "vpn", puts Both first, Proxy DNS
    // second and Bare VPN third, regardless of their names.
    const auto& both = configurations[0];
    EXPECT_EQ(both.kind, Kind::contentFilter); // the content filter wins; the VPN section is not read
    // The only Enabled key sits in the VPN section, which is ignored once the content-filter
    // section is taken, so the filter stays off.
    EXPECT_FALSE(both.enabled);
    EXPECT_EQ(both.filterGrade, 3);
    // Grade 3 has no name, so gradeName gives nothing while filterGrade still holds 3.
    EXPECT_EQ(both.gradeName(), std::nullopt);
    // vpnHasProxy is left unset for a non-VPN kind, unlike the VPN entry below, where it defaults
    // to false.
    EXPECT_EQ(both.vpnHasProxy, std::nullopt);

    const auto& dnsProxy = configurations[1];
    EXPECT_EQ(dnsProxy.kind, Kind::dnsProxy);
    EXPECT_TRUE(dnsProxy.enabled);
    // The provider is read from ProviderBundleIdentifier inside the section's Protocol dictionary.
    EXPECT_EQ(dnsProxy.provider, "com.dns.ext");

    // A ContentFilter value that is a string does not count as a section, so this entry falls
    // through to its VPN section. Because Protocol is not a dictionary, provider and the routing
    // flags stay unset and only the defaults appear.
    const auto& bare = configurations[2];
    EXPECT_EQ(bare.kind, Kind::vpn);
    EXPECT_FALSE(bare.enabled);
    EXPECT_EQ(bare.vpnHasProxy, false);
    EXPECT_EQ(bare.provider, std::nullopt);
    EXPECT_EQ(bare.includeAllNetworks, std::nullopt);
}

TEST(NetworkConfiguration, DisplayNamesAndSorting) {
    // Sets only the kind, name and application name, which are the fields the displayName cases
    // below differ in.
    auto make = [](Kind kind, std::string name, std::optional<std::string> application = std::nullopt) {
        NetworkConfiguration c;
        c.kind = kind;
        c.name = std::move(name);
        c.applicationName = std::move(application);
        return c;
    };
    EXPECT_EQ(make(Kind::vpn, "Office", "Corporate Client").displayName(), "Office (Corporate Client)");
    // For a content filter the application name is not appended.
    EXPECT_EQ(make(Kind::contentFilter, "Office", "Corporate Client").displayName(), "Office");
    // An application name equal to the configuration's own name is not repeated.
    EXPECT_EQ(make(Kind::vpn, "Office", "Office").displayName(), "Office");
    // This identifier is replaced by a readable name, and the application name is then not
    // appended.
    EXPECT_EQ(make(Kind::vpn, "com.apple.preferences.application-firewall", "X").displayName(),
              "macOS Application Firewall");

    // The kind lookup matches raw text exactly, including case: "DNSProxy", the archive's section
    // key, is not a kind name.
    EXPECT_EQ(networkConfigurationKind("dnsProxy"), Kind::dnsProxy);
    EXPECT_EQ(networkConfigurationKind("DNSProxy"), std::nullopt);
    EXPECT_EQ(rawValue(Kind::pathController), "pathController");
}

// Names compare by byte value, so "Alpha" ('A' is 0x41) sorts before "beta" ('b' is 0x62), even
// though beta comes first in `$top` and case-folded order would give the same result.
TEST(NEStore, SortsUpperCaseNamesFirst) {
    const std::string xml = R"(<?xml version="1.0"?>
<plist version="1.0"><dict>
<key>$objects</key><array/>
<key>$top</key><dict>
  <key>00000000-0000-0000-0000-00000000000a</key><dict><key>Name</key><string>beta</string><key>ContentFilter</key><dict/></dict>
  <key>00000000-0000-0000-0000-00000000000b</key><dict><key>Name</key><string>Alpha</string><key>ContentFilter</key><dict/></dict>
</dict></dict></plist>)";
    const auto configurations = NEStore::parse(std::vector<std::uint8_t>(xml.begin(), xml.end()));
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[0].name, "Alpha");
    EXPECT_EQ(configurations[1].name, "beta");
}
