// The network setup probe on output of the real tools, captured once on a
// Debian machine (nft, iptables-save, ip); nmcli, resolvectl and systemctl are
// not on that machine and are written in their documented formats.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>

#include "NetworkTestSupport.hpp"
#include "TempDir.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"

namespace tervanquil {
namespace {

using testing::wait;

namespace Read = NetworkProbe::Read;
using Kind = NetworkConfiguration::Kind;

std::string fixture(const std::string& name) {
    std::ifstream stream(std::string(NETWORK_FIXTURES) + "/" + name);
    EXPECT_TRUE(stream) << name;
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Answers tool runs from a table keyed by the command line; any other tool
// is "not installed". Remembers what was asked.
struct FakeTools {
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;

    NetworkProbe::ToolRunner runner() {
        return [this](std::string tool, std::vector<std::string> arguments,
                      double) -> asio::awaitable<std::optional<std::string>> {
            std::string line = tool;
            for (const auto& argument : arguments) line += " " + argument;
            asked.push_back(line);
            const auto found = answers.find(line);
            if (found == answers.end()) co_return std::nullopt;
            co_return found->second;
        };
    }
};

const std::string systemctlLine =
    "systemctl show --property=Id,Description,LoadState,ActiveState,SubState,UnitFileState "
    "tervanquil-filter.service NetworkManager.service systemd-resolved.service systemd-networkd.service "
    "wg-quick@*.service";

TEST(NetworkProbeFilters, QueueAndDivertHooksBecomeContentFiltersOnceEach) {
    const auto fromNft = Read::nftRuleset(fixture("nft-ruleset.json"));
    ASSERT_TRUE(fromNft);
    struct Expected { std::string id, name, provider; std::int64_t grade; };
    const Expected expected[] = {
        {"netfilter:ip/filter/TERVANQUIL-OUTPUT", "Tervanquil network filter (ip filter TERVANQUIL-OUTPUT)",
         "com.kestrelmoor.tervanquil", 1},
        {"netfilter:ip/mangle/PREROUTING", "ip mangle PREROUTING", "transparent proxy", 2},
        {"netfilter:inet/shield/out", "inet shield out", "queue 3", 1},
    };
    ASSERT_EQ(fromNft->size(), std::size(expected));
    for (std::size_t i = 0; i < fromNft->size(); ++i) {
        const auto& configuration = (*fromNft)[i];
        EXPECT_EQ(configuration.id, expected[i].id);
        EXPECT_EQ(configuration.displayName(), expected[i].name);
        EXPECT_EQ(configuration.provider, expected[i].provider);
        EXPECT_EQ(configuration.filterGrade, expected[i].grade);
        EXPECT_EQ(configuration.kind, Kind::contentFilter);
        EXPECT_TRUE(configuration.enabled);
    }
    // The jump into our chain queues nothing itself, so OUTPUT is no filter.

    const auto fromIptables = Read::iptablesSave(fixture("iptables-save.txt"), "ip");
    ASSERT_EQ(fromIptables.size(), 2u);
    EXPECT_EQ(fromIptables[0].id, "netfilter:ip/mangle/PREROUTING");
    EXPECT_EQ(fromIptables[1].id, "netfilter:ip/filter/TERVANQUIL-OUTPUT");
    EXPECT_EQ(fromIptables[1].provider, "com.kestrelmoor.tervanquil");
    EXPECT_EQ(fromIptables[0].provider, "transparent proxy");

    EXPECT_FALSE(Read::nftRuleset("Error: cannot open netlink socket"));
    EXPECT_FALSE(Read::nftRuleset(""));
}

TEST(NetworkProbeVPNs, NetworkManagerConnectionsAndUnmanagedTunnels) {
    const auto connections = Read::nmcliConnections(fixture("nmcli-connections.txt"));
    ASSERT_EQ(connections.vpns.size(), 2u);
    EXPECT_EQ(connections.vpns[0].name, "Office VPN");
    EXPECT_EQ(connections.vpns[0].id, "0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e");
    EXPECT_TRUE(connections.vpns[0].enabled);
    EXPECT_EQ(connections.vpns[1].name, "Home:Lab"); // the terse format's escaped colon
    EXPECT_FALSE(connections.vpns[1].enabled);
    ASSERT_EQ(connections.services.size(), 2u);
    EXPECT_EQ(connections.services[0].id, "0B9D3C2E-1F4A-4B5C-8D7E-6F5A4B3C2D1E");
    EXPECT_TRUE(connections.services[0].isConnected());
    EXPECT_EQ(connections.services[1].state, "Disconnected");
    // Only active connections own their device.
    EXPECT_EQ(connections.interfaceServices,
              (std::map<std::string, std::string>{{"eth0", "0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e"}}));

    const auto tunnels = Read::ipLinks(fixture("ip-link.json"), {});
    ASSERT_EQ(tunnels.vpns.size(), 2u);
    EXPECT_EQ(tunnels.vpns[0].name, "tun0");
    EXPECT_EQ(tunnels.vpns[0].provider, "tun device");
    EXPECT_FALSE(tunnels.vpns[0].enabled);
    EXPECT_EQ(tunnels.services[0].state, "Disconnected");
    EXPECT_EQ(tunnels.vpns[1].provider, "WireGuard");
    EXPECT_EQ(tunnels.services[1].state, "Connected");
    EXPECT_EQ(tunnels.wireguardInterfaces, std::vector<std::string>{"wg0"});

    // A device NetworkManager already names is not listed twice.
    const auto managed = Read::ipLinks(fixture("ip-link.json"), {{"wg0", "uuid"}});
    ASSERT_EQ(managed.vpns.size(), 1u);
    EXPECT_EQ(managed.vpns[0].name, "tun0");
    EXPECT_EQ(managed.wireguardInterfaces, std::vector<std::string>{"wg0"});
}

TEST(NetworkProbeServices, UnitsThatExistWithTheirState) {
    const auto units = Read::systemdUnits(fixture("systemctl-show.txt"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].name, "Tervanquil network filter");
    EXPECT_EQ(units[0].bundleID, "tervanquil-filter.service");
    EXPECT_EQ(units[0].state, "active running");
    EXPECT_EQ(units[0].kind(), "network extension");
    EXPECT_TRUE(units[0].enabled && units[0].active);
    EXPECT_FALSE(units[0].isStale());
    EXPECT_EQ(units[1].name, "Network Manager");
}

TEST(NetworkProbeDNS, ResolvedLinksAndTheResolverFile) {
    const auto resolvers = Read::resolvectl(fixture("resolvectl-dns.txt"), fixture("resolvectl-domain.txt"));
    ASSERT_EQ(resolvers.size(), 3u); // wg0 has no server
    EXPECT_EQ(resolvers[0].number, 1);
    EXPECT_EQ(resolvers[0].nameservers, std::vector<std::string>{"9.9.9.9"});
    EXPECT_FALSE(resolvers[0].interface);
    EXPECT_EQ(resolvers[1].interface, "eth0");
    EXPECT_EQ(resolvers[1].nameservers, (std::vector<std::string>{"192.168.1.1", "fe80::1%eth0"}));
    EXPECT_EQ(resolvers[1].searchDomains, std::vector<std::string>{"home.lan"});
    EXPECT_FALSE(resolvers[1].domain);
    EXPECT_EQ(resolvers[2].interface, "tun0");
    EXPECT_EQ(resolvers[2].domain, "corp.example"); // "~." is the default route, no domain
    EXPECT_EQ(resolvers[2].number, 3);

    const auto file = Read::resolvConf(fixture("resolv.conf"));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].nameservers, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    EXPECT_EQ(file[0].searchDomains, std::vector<std::string>{"example.lan"});
    EXPECT_EQ(file[0].options, (std::vector<std::string>{"edns0", "trust-ad"}));
    EXPECT_TRUE(Read::resolvConf("# nothing configured\n").empty());
}

TEST(NetworkProbeProxies, DesktopSettingsElseTheEnvironment) {
    const std::map<std::string, std::string> environment{
        {"http_proxy", "http://alice:secret@cache.example:8080/"},
        {"https_proxy", "http://[2001:db8::8]:3128"},
        {"all_proxy", "socks5h://socks.example"},
        {"no_proxy", "localhost, .internal"},
    };
    const auto fromEnvironment = Read::proxySettings(fixture("gsettings-none.txt"), environment);
    EXPECT_EQ(fromEnvironment.http, (ProxyServer{"cache.example", 8080})); // the password is gone
    EXPECT_EQ(fromEnvironment.https, (ProxyServer{"2001:db8::8", 3128}));
    EXPECT_EQ(fromEnvironment.socks, (ProxyServer{"socks.example", 1080}));
    EXPECT_EQ(fromEnvironment.exceptions, (std::vector<std::string>{"localhost", ".internal"}));

    const auto manual = Read::proxySettings(fixture("gsettings-manual.txt"), environment);
    EXPECT_EQ(manual.http, (ProxyServer{"proxy.example", 3128}));
    EXPECT_EQ(manual.https, (ProxyServer{"proxy.example", 3129}));
    EXPECT_FALSE(manual.socks);
    EXPECT_EQ(manual.exceptions, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));

    const auto automatic = Read::proxySettings(
        "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://wpad.example/proxy.pac'\n",
        {});
    EXPECT_EQ(automatic.pacURL, "http://wpad.example/proxy.pac");
    EXPECT_TRUE(Read::proxySettings("org.gnome.system.proxy mode 'auto'\n", {}).autoDiscovery);

    // CGI sets HTTP_PROXY from a request header: it is no proxy setting.
    EXPECT_TRUE(Read::proxySettings(std::nullopt, {{"HTTP_PROXY", "http://evil:1"}}).isEmpty());
    EXPECT_TRUE(Read::proxySettings(std::nullopt, {{"https_proxy", "http://host:99999"}}).isEmpty());
}

TEST(NetworkProbeProxies, ChoiceForADestinationWithoutRunningAnyScript) {
    ProxyConfiguration servers;
    servers.http = ProxyServer{"web.example", 8080};
    servers.https = ProxyServer{"secure.example", 8443};
    servers.exceptions = {"*.local"};
    ProxyConfiguration pac;
    pac.pacURL = "http://wpad.example/proxy.pac";
    ProxyConfiguration socksOnly;
    socksOnly.socks = ProxyServer{"socks.example", 1080};

    struct Case { const ProxyConfiguration* proxy; std::optional<std::string> host; std::optional<std::int64_t> port;
                  std::optional<ProxyChoice> expected; };
    const Case cases[] = {
        {&servers, "example.com", 80, ProxyChoice::proxy("HTTP", "web.example", 8080)},
        {&servers, "example.com", 443, ProxyChoice::proxy("HTTPS", "secure.example", 8443)},
        {&servers, "example.com", std::nullopt, ProxyChoice::proxy("HTTPS", "secure.example", 8443)},
        {&servers, "printer.local", 443, ProxyChoice::direct()},
        {&socksOnly, "example.com", 22, ProxyChoice::proxy("SOCKS", "socks.example", 1080)},
        {&pac, "example.com", 443,
         ProxyChoice::unknown("the PAC script http://wpad.example/proxy.pac decides; this computer does not run it "
                              "here, so its answer is unknown")},
        {&servers, std::nullopt, 443, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkProbe::proxyChoice(*c.proxy, c.host, std::nullopt, c.port), c.expected)
            << c.host.value_or("-") << " " << c.port.value_or(-1);
    }
}

TEST(NetworkProbeRoute, AskedOnlyForNumericAddresses) {
    FakeTools tools;
    tools.answers["ip -j route get 127.0.0.1"] = fixture("route-get-v4.json");
    tools.answers["ip -j route get ::1"] = fixture("route-get-v6.json");
    tools.answers["ip -j route get 192.0.2.1"] =
        R"([{"dst":"192.0.2.1","gateway":"10.0.0.1","dev":"eth0","prefsrc":"10.0.0.2","flags":[],"uid":0,"cache":[]}])";
    NetworkProbe::Sources sources;
    sources.run = tools.runner();

    EXPECT_EQ(wait(NetworkProbe::route(sources, "127.0.0.1")), (RouteInfo{"127.0.0.1", std::nullopt, "lo"}));
    EXPECT_EQ(wait(NetworkProbe::route(sources, "::1")), (RouteInfo{"::1", std::nullopt, "lo"}));
    EXPECT_EQ(wait(NetworkProbe::route(sources, "192.0.2.1")), (RouteInfo{"192.0.2.1", "10.0.0.1", "eth0"}));
    const auto asked = tools.asked.size();
    for (const char* text : {"example.com", "-h", "1.2.3", "127.0.0.1; reboot", ""}) {
        EXPECT_FALSE(wait(NetworkProbe::route(sources, text))) << text;
    }
    EXPECT_EQ(tools.asked.size(), asked) << "a text that is no address reached the tool";
    EXPECT_FALSE(wait(NetworkProbe::route(sources, "10.9.9.9"))); // tool missing
}

class NetworkProbeGather : public ::testing::Test {
protected:
    void SetUp() override {
        const auto net = root_.path / "sys/class/net";
        auto device = [&](const std::string& name, const std::string& type, std::initializer_list<const char*> extra) {
            std::filesystem::create_directories(net / name);
            std::ofstream(net / name / "type") << type << "\n";
            for (const char* file : extra) std::filesystem::create_directories(net / name / file);
        };
        device("lo", "772", {});
        device("eth0", "1", {});
        device("wlan0", "1", {"wireless"});
        device("tun0", "65534", {"tun_flags"});
        std::filesystem::create_directories(root_.path / "etc");
        std::ofstream(root_.path / "etc/resolv.conf") << fixture("resolv.conf");
        sources_.run = tools_.runner();
        sources_.root = root_.path.string();
    }

    TempDir root_;
    FakeTools tools_;
    NetworkProbe::Sources sources_;
};

TEST_F(NetworkProbeGather, EveryToolMissingLeavesEmptySectionsAndNotes) {
    sources_.environment = {{"https_proxy", "http://proxy.example:3128"}};
    const auto before = currentDate();
    const auto setup = wait(NetworkProbe::gather(sources_));

    const auto& inventory = setup.inventory;
    EXPECT_TRUE(inventory.configurations.empty());
    EXPECT_TRUE(inventory.vpns.empty());
    EXPECT_TRUE(inventory.extensions.empty());
    ASSERT_EQ(inventory.dns.size(), 1u); // the file still answers
    EXPECT_EQ(inventory.proxy.https, (ProxyServer{"proxy.example", 3128}));
    EXPECT_EQ(inventory.interfaceLabels, (std::map<std::string, std::string>{
                                             {"eth0", "Ethernet"}, {"lo", "Loopback"}, {"tun0", "Tunnel"},
                                             {"wlan0", "Wi-Fi"}}));
    EXPECT_FALSE(inventory.applicationFirewall);
    EXPECT_GE(inventory.gathered, before);
    EXPECT_EQ(setup.notes, (std::vector<std::string>{
                               "nft could not be run on this computer, so packet-filter hooks of nftables are not shown.",
                               "iptables-save could not be run on this computer, so packet-filter hooks of iptables "
                               "are not shown.",
                               "NetworkManager (nmcli) could not be run on this computer, so its VPN connections are "
                               "not shown.",
                               "ip could not be run on this computer, so WireGuard and tun devices are not shown.",
                               "systemd (systemctl) could not be run on this computer, so the services behind the "
                               "network setup are not shown.",
                           }));
    // Without systemd-resolved running, resolvectl is not asked at all.
    for (const auto& line : tools_.asked) EXPECT_FALSE(line.starts_with("resolvectl")) << line;

    std::filesystem::remove(root_.path / "etc/resolv.conf");
    const auto withoutFile = wait(NetworkProbe::gather(sources_));
    EXPECT_TRUE(withoutFile.inventory.dns.empty());
    EXPECT_EQ(withoutFile.notes.back(), "/etc/resolv.conf could not be read, so no DNS resolver is shown.");
}

TEST_F(NetworkProbeGather, EverySourceFillsItsPart) {
    std::filesystem::create_directories(root_.path / "run/systemd/resolve");
    tools_.answers = {
        {"nft -j list ruleset", fixture("nft-ruleset.json")},
        {"iptables-save", fixture("iptables-save.txt")},
        {"ip6tables-save", ""},
        {"nmcli -t -f NAME,UUID,TYPE,DEVICE,STATE connection show", fixture("nmcli-connections.txt")},
        {"ip -d -j link show", fixture("ip-link.json")},
        {"gsettings list-recursively org.gnome.system.proxy", fixture("gsettings-manual.txt")},
        {"resolvectl dns", fixture("resolvectl-dns.txt")},
        {"resolvectl domain", fixture("resolvectl-domain.txt")},
        {systemctlLine, fixture("systemctl-show.txt")},
    };
    const auto setup = wait(NetworkProbe::gather(sources_));
    EXPECT_TRUE(setup.notes.empty()) << setup.notes.front();

    const auto& inventory = setup.inventory;
    std::vector<std::string> ids;
    for (const auto& configuration : inventory.configurations) ids.push_back(configuration.id);
    // nft already lists the iptables chains of its compatibility layer.
    EXPECT_EQ(ids, (std::vector<std::string>{"netfilter:ip/filter/TERVANQUIL-OUTPUT", "netfilter:ip/mangle/PREROUTING",
                                             "netfilter:inet/shield/out", "0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e",
                                             "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", "link:tun0", "link:wg0"}));
    EXPECT_EQ(inventory.contentFilters().size(), 3u);
    EXPECT_EQ(inventory.vpns.size(), 4u);
    EXPECT_EQ(inventory.extensions.size(), 2u);
    EXPECT_EQ(inventory.dns.size(), 3u);
    EXPECT_EQ(inventory.proxy.http, (ProxyServer{"proxy.example", 3128}));
    EXPECT_EQ(inventory.interfaceServices.at("eth0"), "0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e");
}

// Each tool may take the whole time-out; one started only after others had
// answered would stretch the gathering past it.
TEST_F(NetworkProbeGather, EveryToolStartsBeforeAnyHasAnswered) {
    std::filesystem::create_directories(root_.path / "run/systemd/resolve");
    int answered = 0;
    std::vector<std::pair<std::string, int>> started; // tool, answers seen when it started
    sources_.run = [&](std::string tool, std::vector<std::string>,
                       double) -> asio::awaitable<std::optional<std::string>> {
        started.emplace_back(tool, answered);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++answered;
        co_return std::string();
    };
    wait(NetworkProbe::gather(sources_));
    ASSERT_EQ(started.size(), 9u);
    for (const auto& [tool, seen] : started) EXPECT_EQ(seen, 0) << tool << " waited for another tool";
}

// nft and iptables-save refuse anyone but root: for an ordinary user the
// content filters are unknown, never "none", and Tervanquil's own filter is
// still shown from its status.
TEST_F(NetworkProbeGather, AnOrdinaryUserIsToldThatListingPacketFiltersNeedsRoot) {
    sources_.privileged = false;
    tools_.answers = {{"nft -j list ruleset", fixture("nft-ruleset.json")},
                      {"iptables-save", fixture("iptables-save.txt")}};
    auto setup = wait(NetworkProbe::gather(sources_));
    for (const auto& line : tools_.asked) {
        EXPECT_FALSE(line.starts_with("nft") || line.starts_with("ip6tables") || line.starts_with("iptables")) << line;
    }
    EXPECT_TRUE(setup.packetFiltersNeedRoot);
    EXPECT_TRUE(setup.inventory.contentFilters().empty());
    for (const auto& note : setup.notes) {
        EXPECT_EQ(note.find("nft"), std::string::npos) << note;
        EXPECT_EQ(note.find("iptables"), std::string::npos) << note;
    }

    // On while the filter answers; off once it has stopped answering.
    for (const bool answers : {true, false}) {
        NetworkInventory inventory = setup.inventory;
        NetworkProbe::addOwnFilter(inventory, answers);
        const auto filters = inventory.contentFilters();
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].displayName(), "Tervanquil network filter");
        EXPECT_EQ(filters[0].gradeName(), "firewall");
        EXPECT_EQ(filters[0].enabled, answers);
        EXPECT_EQ(filters[0].provider, "com.kestrelmoor.tervanquil");
    }

    // Root sees the filter's own chains in the listing: no second row.
    sources_.privileged = true;
    auto asRoot = wait(NetworkProbe::gather(sources_));
    EXPECT_FALSE(asRoot.packetFiltersNeedRoot);
    const auto listed = asRoot.inventory.contentFilters().size();
    NetworkProbe::addOwnFilter(asRoot.inventory, true);
    EXPECT_EQ(asRoot.inventory.contentFilters().size(), listed);
}

// Another program's queue is named with its number wherever a listing gives
// it: nft shows iptables' queue targets through its compatibility layer
// without one, iptables-save gives it, and a balanced range is named whole.
TEST_F(NetworkProbeGather, AnotherProgramsQueueIsNamedWithItsNumber) {
    tools_.answers = {
        {"nft -j list ruleset",
         R"({"nftables": [)"
         R"({"rule": {"family": "ip", "table": "filter", "chain": "OUTPUT", "expr": [{"xt": {"type": "target", "name": "NFQUEUE"}}]}},)"
         R"({"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "expr": [{"xt": {"type": "target", "name": "NFQUEUE"}}]}},)"
         R"({"rule": {"family": "inet", "table": "guard", "chain": "out", "expr": [{"queue": {"num": {"range": [4, 7]}, "flags": "bypass"}}]}})"
         R"(]})"},
        {"iptables-save", "*filter\n:OUTPUT ACCEPT [0:0]\n-A OUTPUT -p tcp -j NFQUEUE --queue-num 5\n"
                          "-A FORWARD -j NFQUEUE --queue-balance 2:3 --queue-bypass\nCOMMIT\n"}};
    const auto setup = wait(NetworkProbe::gather(sources_));
    std::map<std::string, std::string> providers;
    for (const auto& configuration : setup.inventory.configurations) {
        providers[configuration.id] = configuration.provider.value_or("");
    }
    EXPECT_EQ(providers, (std::map<std::string, std::string>{{"netfilter:ip/filter/OUTPUT", "queue 5"},
                                                             {"netfilter:ip/filter/FORWARD", "queue 2-3"},
                                                             {"netfilter:inet/guard/out", "queue 4-7"}}));
}

// The path names Tervanquil's own chains as Tervanquil and lists only the
// other programs' hooks as filters whose answers it cannot see, whether root
// listed the chains or an ordinary user was shown the filter from its status.
TEST_F(NetworkProbeGather, ThePathNamesTheOwnFilterAsTervanquilNotAsAnotherFilter) {
    tools_.answers = {{"nft -j list ruleset", fixture("nft-ruleset.json")},
                      {"iptables-save", fixture("iptables-save.txt")}};
    ConnectionRecord record;
    record.flow.process.path = "/usr/bin/curl";
    record.flow.destination.address = "192.0.2.9";
    record.flow.destination.port = 443;
    record.verdict = Verdict::allow;
    record.reason = Reason::mode(FilterMode::Kind::allowEverything);
    const auto filtersLines = [&](const NetworkInventory& inventory) {
        for (const auto& stage : PathBuilder::build(record, inventory, std::nullopt, std::nullopt)) {
            if (stage.id == "filters") return stage.lines;
        }
        return std::vector<std::string>();
    };

    const auto asRoot = wait(NetworkProbe::gather(sources_));
    const auto rootLines = filtersLines(asRoot.inventory);
    ASSERT_EQ(rootLines.size(), 3u);
    EXPECT_EQ(rootLines[1], "Also on this computer: inet shield out (firewall), ip mangle PREROUTING (inspector)");

    sources_.privileged = false;
    auto asUser = wait(NetworkProbe::gather(sources_));
    NetworkProbe::addOwnFilter(asUser.inventory, true);
    ASSERT_EQ(asUser.inventory.contentFilters().size(), 1u);
    const auto userLines = filtersLines(asUser.inventory);
    ASSERT_EQ(userLines.size(), 1u);
    EXPECT_TRUE(userLines[0].starts_with("Tervanquil: allowed")) << userLines[0];
}

// The gathered settings may be a minute old; a lookup reads them anew.
TEST_F(NetworkProbeGather, AProxyLookupReadsTheSettingsAnew) {
    const std::string desktop = "gsettings list-recursively org.gnome.system.proxy";
    tools_.answers[desktop] = fixture("gsettings-manual.txt");
    const auto setup = wait(NetworkProbe::gather(sources_));
    ASSERT_EQ(setup.inventory.proxy.http, (ProxyServer{"proxy.example", 3128}));

    tools_.answers.erase(desktop);
    sources_.environment = {{"http_proxy", "http://other.example:8080"}};
    EXPECT_EQ(wait(NetworkProbe::proxyChoiceNow(sources_, "example.com", std::nullopt, 80)),
              ProxyChoice::proxy("HTTP", "other.example", 8080));
    sources_.environment.clear();
    EXPECT_EQ(wait(NetworkProbe::proxyChoiceNow(sources_, "example.com", std::nullopt, 80)), ProxyChoice::direct());
    EXPECT_EQ(wait(NetworkProbe::proxyChoiceNow(sources_, std::nullopt, std::nullopt, 80)), std::nullopt);
}

TEST(NetworkProbeSystemRunner, AHangingToolIsStoppedAndWhatItWroteIsKept) {
    const auto run = NetworkProbe::systemRunner(0.5);
    const auto started = std::chrono::steady_clock::now();
    // The time-out is the runner's own, short here so the test need not wait long.
    const auto output = wait(run("sh", {"-c", "echo partial; exec sleep 60"}, 0.3));
    EXPECT_EQ(output, "partial\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    EXPECT_EQ(wait(run("tervanquil-no-such-tool", {}, 1.0)), std::nullopt);
    EXPECT_EQ(NetworkProbe::toolPath("../bin/sh"), std::nullopt); // names only, never paths
}

} // namespace
} // namespace tervanquil

namespace tervanquil {
namespace {

// The real tools in a network namespace of the test's own: a tun device, a
// chain of ours that queues, and the route to an address in it. What the
// probe found comes back from the child as one line.
std::string probeInOwnNamespace(const std::string& root) {
    return testing::inOwnNetworkNamespace([&] {
        const int prepared = std::system(
            "ip addr add 192.0.2.2/24 dev lo && ip tuntap add dev tun0 mode tun && "
            "iptables -N TERVANQUIL-OUTPUT && iptables -A OUTPUT -j TERVANQUIL-OUTPUT && "
            "iptables -A TERVANQUIL-OUTPUT -p tcp --dport 9 -j NFQUEUE --queue-num 7310 --queue-bypass");
        if (prepared != 0) return std::string("setup failed");
        NetworkProbe::Sources sources;
        sources.run = NetworkProbe::systemRunner();
        sources.root = root;
        const auto setup = wait(NetworkProbe::gather(sources));
        const auto route = wait(NetworkProbe::route(sources, "192.0.2.9"));
        std::string found;
        for (const auto& filter : setup.inventory.contentFilters()) found += "filter " + filter.name + ";";
        for (const auto& configuration : setup.inventory.configurations) {
            if (configuration.kind == Kind::vpn) found += "vpn " + configuration.name + ";";
        }
        for (const auto& resolver : setup.inventory.dns) found += "dns " + resolver.nameservers.front() + ";";
        found += "route " + (route ? route->interface.value_or("?") : std::string("none"));
        return found;
    });
}

TEST(NetworkProbeLive, AQueueingChainATunDeviceAndARouteInANamespaceOfOurOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    if (!NetworkProbe::toolPath("ip") || !NetworkProbe::toolPath("iptables")) {
        GTEST_SKIP() << "ip and iptables are installed by scripts/setup";
    }
    TempDir root;
    std::filesystem::create_directories(root.path / "etc");
    std::ofstream(root.path / "etc/resolv.conf") << "nameserver 192.0.2.53\n";
    const auto found = probeInOwnNamespace(root.path.string());
    EXPECT_NE(found.find("filter Tervanquil network filter (ip filter TERVANQUIL-OUTPUT);"), std::string::npos)
        << found;
    EXPECT_NE(found.find("vpn tun0;"), std::string::npos) << found;
    EXPECT_NE(found.find("dns 192.0.2.53;"), std::string::npos) << found;
    EXPECT_TRUE(found.ends_with("route lo")) << found;
}

} // namespace
} // namespace tervanquil
