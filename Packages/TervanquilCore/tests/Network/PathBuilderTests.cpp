/*
 * Tests PathBuilder::build. It takes one connection record, the machine's NetworkInventory, an
 * optional route and an optional proxy choice. It returns PathStage values with ids app, dns,
 * proxy, filters, route and destination, each carrying a title, text lines, a tone and a status.
 * officeMachine gives a full inventory. Tests either compare the whole stage list with an expected
 * one, or pick a stage by id through `stage`. The cases cover a denial, each stage's variants,
 * other filters and routes, and PathStage's short and tiny titles.
 */
#include "TervanquilCore/Network/PathBuilder.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;
using fixtures::record;
using Tone = PathStage::Tone;
using Status = PathStage::Status;
using Kind = NetworkConfiguration::Kind;
using Lines = std::vector<std::string>;

namespace tervanquil {

// Defined in namespace tervanquil so gtest finds it by argument-dependent lookup and prints a
// failing stage's id, title, enum values as integers, and each line on its own row.
void PrintTo(const PathStage& stage, std::ostream* out) {
    *out << stage.id << " \"" << stage.title << "\" tone " << static_cast<int>(stage.tone) << " status "
         << static_cast<int>(stage.status);
    for (const auto& line : stage.lines) *out << "\n  " << line;
}

} // namespace tervanquil

namespace {

// Upper case on purpose: the matching VPN configuration and the interface service are keyed with
// lower or mixed case, so the route stage must match ids regardless of case.
const std::string officeID = "5F5E5D5C-5B5A-4959-8857-565554535251";

// The name doubles as the id, so two filters in one inventory need different names.
NetworkConfiguration filter(std::string name, std::optional<std::string> provider, std::optional<std::int64_t> grade,
                            bool enabled) {
    NetworkConfiguration c;
    c.id = name;
    c.name = std::move(name);
    c.kind = Kind::contentFilter;
    c.provider = std::move(provider);
    c.filterGrade = grade;
    c.enabled = enabled;
    return c;
}

// Every VPN built here is enabled and carries the same application name, which yields display
// names of the form "Name (application)".
NetworkConfiguration vpn(std::string id, std::string name, bool allTraffic, bool localExcluded) {
    NetworkConfiguration c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = Kind::vpn;
    c.enabled = true;
    c.applicationName = "Corporate Client";
    c.includeAllNetworks = allTraffic;
    c.excludeLocalNetworks = localExcluded;
    return c;
}

// A machine with this system's filter, a second filter, a DNS proxy, an
// office VPN on utun3 and a web proxy with a PAC file.
NetworkInventory officeMachine() {
    // The DNS proxy goes first; the builder still finds it by kind, as its "sees these lookups"
    // line shows.
    NetworkInventory inventory;
    NetworkConfiguration dnsProxy;
    dnsProxy.id = "D";
    dnsProxy.name = "Shield DNS";
    dnsProxy.kind = Kind::dnsProxy;
    dnsProxy.enabled = true;
    dnsProxy.provider = "com.shield.dns";
    inventory.configurations = {
        dnsProxy,
        filter("Tervanquil", "com.kestrelmoor.tervanquil", 1, true),
        filter("Shield", "com.shield.filter", 2, true),
        vpn("5f5e5d5c-5b5a-4959-8857-565554535251", "Office", true, true),
    };
    inventory.vpns = {VPNService{officeID, "Office", "Connected", "VPN", true}};
    // The resolvers, their numbers and servers in the expected DNS lines come from this fixture,
    // so changing the file changes those lines.
    inventory.dns = DNSConfiguration::parse(fixtures::fixtureText("scutil-dns.txt"));
    // HTTPSPort 0 makes the secure proxy match any destination port. The exception
    // "*.CORP.example" is matched without regard to case, which is why "Build.eng.corp.example" is
    // shown as bypassed.
    inventory.proxy = ProxyConfiguration(PlistDictionary{
        {"HTTPEnable", 1}, {"HTTPProxy", "proxy.corp.example"}, {"HTTPPort", 8080},
        {"HTTPSEnable", 1}, {"HTTPSProxy", "secure.corp.example"}, {"HTTPSPort", 0},
        {"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://wpad.corp.example/proxy.pac"},
        {"ProxyAutoDiscoveryEnable", 1},
        {"ExceptionsList", PlistArray{"*.CORP.example"}},
    });
    inventory.interfaceLabels = {{"en0", "Wi-Fi"}};
    // Mapping utun3 to the office service is what lets the route stage name the VPN for that
    // interface.
    inventory.interfaceServices = {{"utun3", officeID}};
    return inventory;
}

// Throws out_of_range carrying the id, so a missing stage fails the test with its name instead of
// reading an empty reference.
const PathStage& stage(const std::vector<PathStage>& stages, const std::string& id) {
    for (const auto& s : stages) {
        if (s.id == id) return s;
    }
    throw std::out_of_range(id);
}

} // namespace

// A user rule gives the "allowed, your rule" filter line, and the team id gives the "developer
// team" line.
TEST(PathBuilder, AllowedConnectionThroughTheOfficeVPN) {
    auto allowed = record("Build.eng.corp.example", "10.8.1.5", 443, Verdict::allow,
                          Reason::rule(UUID::random(), RuleOrigin::user));
    allowed.flow.process.teamID = "ABCDE12345";
    const auto stages = PathBuilder::build(allowed, officeMachine(), RouteInfo{"default", "10.8.0.1", "utun3"},
                                           ProxyChoice::direct());

    // The filters stage lists only the second filter under "Also on this computer", since the
    // first matches this program's own provider. Grade 2 shows as "inspector". The route tone is
    // note because the interface leads to a VPN.
    const std::vector<PathStage> expected{
        {"app", "curl", {"/usr/bin/curl", "developer team ABCDE12345"}, Tone::normal, Status::ok},
        {"dns",
         "DNS lookup",
         {"10.8.0.2, 192.0.2.99", "resolver #4: the name ends in eng.corp.example", "DNS proxy com.shield.dns sees these lookups"},
         Tone::normal,
         Status::ok},
        {"proxy",
         "Proxy / PAC",
         {"bypassed: matches the exception \"*.CORP.example\"", "PAC file: http://wpad.corp.example/proxy.pac",
          "automatic proxy discovery (WPAD) is on", "web proxy proxy.corp.example:8080",
          "secure web proxy secure.corp.example:0", "result for this destination: direct, no proxy"},
         Tone::normal,
         Status::ok},
        {"filters",
         "Content filters",
         {"Tervanquil: allowed, your rule", "Also on this computer: Shield (inspector)",
          "Their answers are not visible to Tervanquil."},
         Tone::allowed,
         Status::ok},
        {"route",
         "Route / VPN",
         {"utun3: VPN \"Office\"", "via 10.8.0.1",
          "VPN \"Office (Corporate Client)\": connected, all traffic, local network excluded"},
         Tone::note,
         Status::ok},
        {"destination", "Destination", {"Build.eng.corp.example:443", "10.8.1.5", "TCP"}, Tone::normal, Status::ok},
    };
    // The size is asserted first so the indexed loop stays in range; streaming the id names the
    // stage that differs.
    ASSERT_EQ(stages.size(), expected.size());
    for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(stages[i], expected[i]) << expected[i].id;
}

// With an empty inventory and no proxy choice, the proxy stage reports direct. A connection by
// bare address makes the DNS stage neutral. The denial sets the filters stage to denied and
// blocked, and the route and destination stages that come after it to neutral.
TEST(PathBuilder, DenialMakesLaterStagesNeutral) {
    auto denied = record(std::nullopt, "10.0.0.1", 22, Verdict::deny, Reason::mode(FilterMode::Kind::blockEverything));
    denied.flow.process.isApple = true;
    // A non-TCP, non-UDP protocol is shown by its number, as "IP 132".
    denied.flow.transport = Transport::other(132);
    const auto stages = PathBuilder::build(denied, NetworkInventory(), RouteInfo{"10.0.0.1", std::nullopt, "en0"},
                                           std::nullopt);

    // With no gateway in the route, the route stage has only the interface line and no "via" line.
    const std::vector<PathStage> expected{
        {"app", "curl", {"/usr/bin/curl", "from the distribution's packages"}, Tone::normal, Status::ok},
        {"dns", "DNS lookup", {"connected by address: no name lookup needed"}, Tone::normal, Status::neutral},
        {"proxy", "Proxy / PAC", {"no proxy configured: direct"}, Tone::normal, Status::ok},
        {"filters", "Content filters", {"Tervanquil: denied, block everything"}, Tone::denied, Status::blocked},
        {"route", "Route / VPN", {"en0"}, Tone::normal, Status::neutral},
        {"destination", "Destination", {"10.0.0.1:22", "IP 132"}, Tone::normal, Status::neutral},
    };
    ASSERT_EQ(stages.size(), expected.size());
    for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(stages[i], expected[i]) << expected[i].id;
}

TEST(PathBuilder, StageVariants) {
    const auto office = officeMachine();

    // Multicast DNS: one line.
    auto stages = PathBuilder::build(record("printer.local", std::nullopt, 631), office, std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "dns").lines, (Lines{"multicast DNS (mDNS): the name ends in local",
                                                 "DNS proxy com.shield.dns sees these lookups"}));
    // Default resolver: the first two of three name servers, then the interface.
    stages = PathBuilder::build(record("example.org", std::nullopt, 443), office, std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "dns").lines.at(0), "10.0.0.53, fe80::1%en0 via en0");
    EXPECT_EQ(stage(stages, "dns").lines.at(1), "resolver #1: the default resolver (no domain-specific one matches)");
    // No resolver at all.
    stages = PathBuilder::build(record("example.org", std::nullopt, 443), NetworkInventory(), std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "dns").lines, Lines{"no resolver found"});
    EXPECT_EQ(stage(stages, "dns").status, Status::neutral);

    // The secure web proxy itself (port 0 fits any port): no exception line,
    // although the exception matches too. An unknown choice is neutral.
    stages = PathBuilder::build(record("SECURE.corp.example", std::nullopt, 443), office, std::nullopt,
                                ProxyChoice::unknown("The PAC file did not answer in time."));
    const auto& proxy = stage(stages, "proxy");
    EXPECT_EQ(proxy.lines.front(),
              "this connection is to the secure web proxy itself: the final destination is not visible here");
    EXPECT_EQ(proxy.lines.back(), "result for this destination: The PAC file did not answer in time.");
    EXPECT_EQ(proxy.status, Status::neutral);

    // With no proxy settings, an explicit direct choice leaves just the result line.
    stages = PathBuilder::build(record("example.org", std::nullopt, 443), NetworkInventory(), std::nullopt,
                                ProxyChoice::direct());
    EXPECT_EQ(stage(stages, "proxy").lines, Lines{"result for this destination: direct, no proxy"});

    // Neither host nor address.
    stages = PathBuilder::build(record(std::nullopt, std::nullopt, 80), NetworkInventory(), std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "destination").lines, (Lines{"unknown:80", "TCP"}));
    EXPECT_EQ(stage(stages, "app").lines.back(), "not signed");
    // A package the distribution's lists do not vouch for (a vendor's, or
    // the distribution's own in a build older than the lists) is named as
    // what it is known to be, and no more.
    auto vendor = record(std::nullopt, std::nullopt, 80);
    // A signing id on a process not marked as the system's own gives the package line.
    vendor.flow.process.signingID = "curl";
    stages = PathBuilder::build(vendor, NetworkInventory(), std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "app").lines.back(),
              "from the package curl, not vouched for by the distribution's package lists");
}

TEST(PathBuilder, OtherFiltersAndRoutes) {
    NetworkInventory inventory;
    inventory.configurations = {filter("Tervanquil", "com.kestrelmoor.tervanquil", 1, true)};
    auto stages = PathBuilder::build(record("example.org", std::nullopt, 443), inventory, std::nullopt, std::nullopt);
    // The single filter carries this program's own provider, so no line about other filters is
    // added.
    EXPECT_EQ(stage(stages, "filters").lines.size(), 1u); // only this system's own filter

    // A second filter switched off, one with no grade: listed, but not
    // "not visible".
    inventory.configurations.push_back(filter("Guard", std::nullopt, std::nullopt, false));
    stages = PathBuilder::build(record("example.org", std::nullopt, 443), inventory, std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "filters").lines.back(), "Also on this computer: Guard (filter, off)");

    // A tunnel without a known service; an enabled VPN without a service.
    inventory.configurations.push_back(vpn("00000000-0000-0000-0000-000000000000", "Lab", false, false));
    stages = PathBuilder::build(record("example.org", "192.0.2.1", 443), inventory,
                                RouteInfo{std::nullopt, std::nullopt, "utun7"}, std::nullopt);
    const auto& tunnel = stage(stages, "route");
    EXPECT_EQ(tunnel.lines, (Lines{"utun7: a tunnel (VPN or system service)", "VPN \"Lab (Corporate Client)\": unknown"}));
    EXPECT_EQ(tunnel.tone, Tone::note);

    // A labelled interface; no route at all.
    inventory.interfaceLabels = {{"en0", "Wi-Fi"}};
    stages = PathBuilder::build(record("example.org", "192.0.2.1", 443), inventory,
                                RouteInfo{std::nullopt, "192.168.1.1", "en0"}, std::nullopt);
    EXPECT_EQ(stage(stages, "route").lines.at(0), "en0: Wi-Fi");
    EXPECT_EQ(stage(stages, "route").lines.at(1), "via 192.168.1.1");
    EXPECT_EQ(stage(stages, "route").tone, Tone::normal);

    // With no route at all the stage says so and is neutral.
    stages = PathBuilder::build(record("example.org", "192.0.2.1", 443), inventory, std::nullopt, std::nullopt);
    EXPECT_EQ(stage(stages, "route").lines.at(0), "route unknown (no address)");
    EXPECT_EQ(stage(stages, "route").status, Status::neutral);
}

// Known ids map to fixed short and tiny titles; any other id falls back to the stage's own title
// for both.
TEST(PathStage, Titles) {
    const struct {
        const char* id;
        const char* shortTitle;
        const char* tinyTitle;
    } cases[] = {
        {"app", "Application", "App"},         {"dns", "DNS lookup", "DNS"},         {"proxy", "Proxy / PAC", "Proxy"},
        {"filters", "Content filters", "Filters"}, {"route", "Route / VPN", "Route"}, {"destination", "Destination", "Target"},
        {"other", "Own title", "Own title"},
    };
    for (const auto& c : cases) {
        const PathStage s{c.id, "Own title", {}, Tone::normal, Status::ok};
        EXPECT_EQ(s.shortTitle(), c.shortTitle);
        EXPECT_EQ(s.tinyTitle(), c.tinyTitle);
    }
    // Only the start of orderNote is pinned, so the rest of its text can change without failing
    // the test.
    EXPECT_TRUE(PathBuilder::orderNote.starts_with("Order of a connection: the app resolves the name (DNS)"));
}
