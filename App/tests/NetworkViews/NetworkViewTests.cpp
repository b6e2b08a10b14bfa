/*
 * Tests the network inventory screen in two layers. InventoryTables turns a NetworkInventory into
 * titled tables of string rows, checked against one sample covering each case the tables
 * distinguish and against an empty inventory. The fixture then builds a real NetworkView over a
 * FilterModel on a FakeFilter and a NetworkModel on FakeProbe, finds its widgets by object name
 * (overlay, refresh, cell, empty, note, probeNotes, readTime), and drives it by showing and hiding
 * it, clicking refresh and finishing gatherings by hand.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "FilterConnection/TurnBothSides.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/NetworkViews/InventoryTables.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"

namespace tervanquil {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using testing::FakeProbe;

// Sets only id, name and kind; each sample entry sets the remaining fields it needs.
NetworkConfiguration configuration(std::string id, std::string name, NetworkConfiguration::Kind kind) {
    NetworkConfiguration entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.kind = kind;
    return entry;
}

// One inventory with each case the tables tell apart.
NetworkInventory sampleInventory() {
    using Kind = NetworkConfiguration::Kind;
    NetworkInventory inventory;

    // queue is the one filter with every field set: grade 1 is shown as "firewall" with its two
    // filtered kinds listed, while odd (grade 3) and ungraded both come out as "filter" with empty
    // columns.
    auto queue = configuration("f1", "Tervanquil (nftables queue)", Kind::contentFilter);
    queue.filterGrade = 1;
    queue.enabled = true;
    queue.provider = "tervanquil-filter";
    queue.filtersSockets = true;
    queue.filtersPackets = true;
    auto odd = configuration("f2", "odd hook", Kind::contentFilter);
    odd.filterGrade = 3;
    auto ungraded = configuration("f3", "ungraded", Kind::contentFilter);
    ungraded.filtersPackets = false;

    // The VPN table lists configurations in inventory order, then services no configuration
    // claims. office's id upper-cased equals the first service's id, so its row takes the status
    // Connecting and that service is not listed again; office's flags give "all traffic, on
    // demand", idle's three flags give its own list.
    auto office = configuration("5e1c0d2a-aaaa-4bbb-8ccc-000000000001", "office", Kind::vpn);
    office.applicationName = "NetworkManager";
    office.provider = "openvpn";
    office.vpnServer = "vpn.example";
    office.includeAllNetworks = true;
    office.onDemand = true;
    office.excludeLocalNetworks = false;
    auto spare = configuration("5e1c0d2a-aaaa-4bbb-8ccc-000000000002", "spare", Kind::vpn);
    spare.enabled = true;
    auto idle = configuration("5e1c0d2a-aaaa-4bbb-8ccc-000000000003", "idle", Kind::vpn);
    idle.enforceRoutes = true;
    idle.excludeLocalNetworks = true;
    idle.vpnHasProxy = true;
    inventory.configurations = {office, queue, spare, odd, idle, ungraded};
    inventory.vpns = {
        VPNService{"WG0", "wg0", "Connected", "wireguard", true},
        VPNService{"5E1C0D2A-AAAA-4BBB-8CCC-000000000001", "office", "Connecting", "vpn", true},
        // Lower case: no configuration claims it, since only the upper-cased
        // identifier matches.
        VPNService{"5e1c0d2a-aaaa-4bbb-8ccc-000000000002", "spare service", "Disconnected", "vpn", false},
    };

    // old is a copy of resolved with another name, unit and the state "terminated waiting"; the
    // expected table keeps only resolved and counts old in the table's note instead.
    SystemExtensionInfo resolved;
    resolved.name = "Network Name Resolution";
    resolved.bundleID = "systemd-resolved.service";
    resolved.category = "network_extension";
    resolved.teamID = "-";
    resolved.state = "active running";
    resolved.enabled = true;
    SystemExtensionInfo old = resolved;
    old.name = "WireGuard via wg-quick(8) for old";
    old.bundleID = "wg-quick@old.service";
    old.state = "terminated waiting";
    inventory.extensions = {old, resolved};

    inventory.proxy.pacURL = "http://wpad.example/proxy.pac";
    inventory.proxy.autoDiscovery = true;
    inventory.proxy.http = ProxyServer{"proxy.example", 3128};
    inventory.proxy.socks = ProxyServer{"socks.example", 1080};
    inventory.proxy.exceptions = {"localhost", "*.corp.example"};
    inventory.proxy.excludeSimpleHostnames = true;

    // The three resolvers cover search domains with two nameservers and unreachable, a bare
    // nameserver, and a scoped mDNS domain; a resolver without a domain is shown as "default".
    DNSResolver search;
    search.number = 1;
    search.searchDomains = {"corp.example", "lab.example"};
    search.nameservers = {"192.0.2.53", "2001:db8::53"};
    search.interface = "eth0";
    search.reachable = false;
    DNSResolver plain;
    plain.number = 2;
    plain.nameservers = {"192.0.2.54"};
    DNSResolver local;
    local.number = 3;
    local.domain = "local";
    local.scoped = true;
    local.options = {"mdns"};
    local.interface = "wlan0";
    local.reachable = true;
    inventory.dns = {search, plain, local};
    return inventory;
}

TEST(InventoryTablesTests, EachTableShowsWhatTheInventoryHolds) {
    const auto inventory = sampleInventory();
    struct Case {
        InventoryTables::Table table;
        Rows rows;
    };
    const Case cases[] = {
        {InventoryTables::contentFilters(inventory),
         {{"Tervanquil (nftables queue)", "firewall", "on", "tervanquil-filter", "connections, packets"},
          {"odd hook", "filter", "off", "", ""},
          {"ungraded", "filter", "off", "", ""}}},
        {InventoryTables::vpn(inventory),
         {{"office (NetworkManager)", "Connecting", "openvpn", "vpn.example", "all traffic, on demand"},
          {"spare", "enabled", "", "", ""},
          {"idle", "off", "", "", "local network excluded, enforced routes, own proxy"},
          {"wg0", "Connected", "wireguard", "", ""},
          {"spare service", "Disconnected", "vpn", "", ""}}},
        {InventoryTables::systemExtensions(inventory),
         {{"Network Name Resolution", "systemd-resolved.service", "yes", "active running"}}},
        {InventoryTables::proxy(inventory),
         {{"PAC file", "http://wpad.example/proxy.pac"},
          {"Automatic discovery (WPAD)", "on"},
          {"Web proxy", "proxy.example:3128"},
          {"SOCKS proxy", "socks.example:1080"},
          {"Not proxied", "localhost, *.corp.example"}}},
        {InventoryTables::dns(inventory),
         {{"1", "default, search corp.example lab.example", "192.0.2.53, 2001:db8::53", "eth0", "not reachable"},
          {"2", "default", "192.0.2.54", "", ""},
          {"3", "local", "", "wlan0", "scoped, mDNS"}}},
    };
    // Besides the rows, each row must have one cell per column, so a row that leaves out an empty
    // cell fails here.
    for (const auto& [table, rows] : cases) {
        EXPECT_EQ(table.rows, rows) << table.title;
        for (const auto& row : table.rows) EXPECT_EQ(row.size(), table.columns.size()) << table.title;
    }
    // The stale unit counted here is `old`, the one left out of the rows above.
    EXPECT_EQ(InventoryTables::systemExtensions(inventory).note,
              "1 older versions are waiting to be removed at the next restart.");
}

TEST(InventoryTablesTests, AnEmptyInventoryGivesFiveEmptyTablesInOrder) {
    const auto tables = InventoryTables::all(NetworkInventory{});
    std::vector<std::string> titles, empties;
    for (const auto& table : tables) {
        EXPECT_TRUE(table.rows.empty()) << table.title;
        titles.push_back(table.title);
        empties.push_back(table.empty);
    }
    // all() gives the tables in this fixed order; the view tests later look up sections by these
    // same titles as object names.
    EXPECT_EQ(titles, (std::vector<std::string>{"Content filters", "VPN", "Network services", "Proxy", "DNS"}));
    EXPECT_EQ(tables[2].columns, (std::vector<std::string>{"Name", "Unit", "Starts at boot", "State"}));
    // Index 3 is the proxy table, whose empty text states that connections go direct.
    EXPECT_EQ(empties[3], "No proxy is configured: connections go direct.");
    // No stale extension, no note; the notes speak of this platform.
    EXPECT_FALSE(tables[2].note);
    EXPECT_EQ(tables[0].note,
              "Other iptables and nftables rules on the same netfilter hooks may act before or after Tervanquil's: "
              "a connection they drop first never reaches it. Tervanquil sees only its own decision.");
}

class NetworkViewTests : public ::testing::Test {
protected:
    // The three hours and the 5 fill FilterModel's timing options; the view is given a fixed size
    // before any test shows it.
    NetworkViewTests()
        : model(filter, io.get_executor(),
                FilterModel::Options{false, false, {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), 5}}),
          network(probe.options()), view(network, model) {
        view.resize(900, 700);
    }

    // Collects every descendant with the given object name; tests count them, e.g. five "empty"
    // labels means every table shows its empty text.
    template <class T = QLabel>
    std::vector<T*> named(const QString& name) const {
        std::vector<T*> found;
        for (auto* widget : view.findChildren<T*>(name)) found.push_back(widget);
        return found;
    }
    // Precondition: a QLabel with this object name exists in the view, since the result of
    // findChild is used without a check.
    QString text(const char* name) const { return view.findChild<QLabel*>(QString::fromLatin1(name))->text(); }

    // Declaration order is construction order: filter and io must exist before model, and probe
    // before network, because the constructor passes them in.
    testing::FakeFilter filter;
    asio::io_context io;
    FilterModel model;
    FakeProbe probe;
    NetworkModel network;
    NetworkView view;
};

TEST_F(NetworkViewTests, BeforeTheFirstReadingShowsEmptyTablesAndTheOverlay) {
    view.show();
    // Showing the view is what starts the first gathering; the fake keeps it open so the loading
    // state can be checked.
    EXPECT_EQ(probe.started, 1); // coming on screen asks for a reading
    EXPECT_EQ(text("readTime"), "Reading…");
    EXPECT_TRUE(view.findChild<QLabel*>("overlay")->isVisible());
    EXPECT_FALSE(view.findChild<QPushButton*>("refresh")->isEnabled());
    // One empty label per table and no header rows while nothing has been read.
    EXPECT_EQ(named("empty").size(), 5u);
    EXPECT_TRUE(named("header").empty());

    // A note passed with the result appears unchanged in probeNotes.
    probe.finish(sampleInventory(), {"nmcli is not installed, so its VPN connections are not shown."});
    EXPECT_TRUE(text("readTime").startsWith("Read "));
    EXPECT_FALSE(view.findChild<QLabel*>("overlay")->isVisible());
    EXPECT_TRUE(view.findChild<QPushButton*>("refresh")->isEnabled());
    EXPECT_TRUE(named("empty").empty());
    EXPECT_EQ(text("probeNotes"), "nmcli is not installed, so its VPN connections are not shown.");

    // An empty cell is drawn as a space; its help stays empty. Full texts
    // are in the help and the accessible name.
    const auto cells = named("cell");
    ASSERT_FALSE(cells.empty());
    bool sawEmpty = false;
    for (auto* cell : cells) {
        if (cell->property("fullText").toString().isEmpty()) {
            sawEmpty = true;
            EXPECT_EQ(cell->text(), " ");
            EXPECT_EQ(cell->toolTip(), "");
        }
    }
    EXPECT_TRUE(sawEmpty);
    // Finds office's server cell to check that its tooltip is the full text and its accessible
    // name prefixes the column title.
    const auto server = std::find_if(cells.begin(), cells.end(), [](QLabel* cell) {
        return cell->property("fullText").toString() == "vpn.example";
    });
    ASSERT_NE(server, cells.end());
    EXPECT_EQ((*server)->toolTip(), "vpn.example");
    EXPECT_EQ((*server)->accessibleName(), "Server: vpn.example");
    // Plain text keeps a value taken from the inventory from being read as rich-text markup by Qt.
    EXPECT_EQ((*server)->textFormat(), Qt::PlainText);
}

TEST_F(NetworkViewTests, ComingBackWithinAMinuteReadsNothingWhileRefreshAlwaysDoes) {
    view.show();
    probe.finish(sampleInventory());
    view.hide();
    // Thirty seconds after the reading, showing again reuses it (started stays 1); the refresh
    // button starts a gathering regardless.
    probe.now += std::chrono::seconds(30);
    view.show();
    EXPECT_EQ(probe.started, 1);

    view.findChild<QPushButton*>("refresh")->click();
    EXPECT_EQ(probe.started, 2);
    EXPECT_FALSE(view.findChild<QPushButton*>("refresh")->isEnabled());
    // The old tables and time stay while the new reading runs.
    EXPECT_FALSE(named("cell").empty());
    EXPECT_FALSE(view.findChild<QLabel*>("overlay")->isVisible());
    // An empty result replaces the sample, so every table falls back to its empty text.
    probe.finish(NetworkInventory{});
    EXPECT_EQ(named("empty").size(), 5u);

    view.hide();
    // The last reading was stamped at the +30 s time; 61 s more puts it past the one-minute limit,
    // so showing again starts the third gathering.
    probe.now += std::chrono::seconds(61);
    view.show();
    EXPECT_EQ(probe.started, 3);
}

// An ordinary user may not list the packet filters: the table says so and
// still shows Tervanquil's own filter once the filter answers.
TEST_F(NetworkViewTests, AnOrdinaryUserSeesTheOwnFilterAndWhyOthersAreMissing) {
    view.show();
    // The third argument sets packetFiltersNeedRoot on an otherwise empty setup.
    probe.finish(NetworkInventory{}, {}, true);
    const auto* filters = view.findChild<QWidget*>("Content filters");
    ASSERT_NE(filters, nullptr);
    // Looks the section up on each call and returns "(none)" when the label is absent, so the last
    // check can prove the empty text is gone.
    auto labelText = [&](const char* name) {
        const auto* label = view.findChild<QWidget*>("Content filters")->findChild<QLabel*>(name);
        return label ? label->text().toStdString() : std::string("(none)");
    };
    EXPECT_EQ(labelText("empty"), "The packet filters could not be listed: that needs root.");
    EXPECT_NE(labelText("note").find(
                  "Listing the other packet filters needs root: \"tervanquil --cli network\" run as root (for example with sudo) shows them."),
              std::string::npos);

    // The fake filter now reports an extension version; turnUntil runs io until refresh(false) has
    // produced a status, then settle lets the view take it.
    filter.statusValue.extensionVersion = "1.4 (120)";
    model.refresh(false);
    ASSERT_TRUE(testing::turnUntil(io, [&] { return model.status().has_value(); }));
    FakeProbe::settle();
    std::vector<std::string> cells;
    for (auto* cell : view.findChild<QWidget*>("Content filters")->findChildren<QLabel*>("cell")) {
        cells.push_back(cell->property("fullText").toString().toStdString());
    }
    // The own filter appears as the only row although the probe listed no filters, and the empty
    // text is removed.
    EXPECT_EQ(cells, (std::vector<std::string>{"Tervanquil network filter", "firewall", "on",
                                               "com.kestrelmoor.tervanquil", "connections"}));
    EXPECT_EQ(labelText("empty"), "(none)");
}

// Where systemctl cannot be run (no systemd, or refused), the services are
// unknown: the table says why rather than that there are none.
TEST_F(NetworkViewTests, ServicesThatCouldNotBeListedAreNotCalledNone) {
    const auto emptyText = [&] {
        const auto* label = view.findChild<QWidget*>("Network services")->findChild<QLabel*>("empty");
        return label ? label->text().toStdString() : std::string("(none)");
    };
    // Runs the real NetworkProbe::gather with a run hook in place of tools: every tool yields
    // nullopt except systemctl when systemctlRuns, which prints only a newline, so it runs but
    // lists nothing.
    const auto gathered = [](bool systemctlRuns) {
        NetworkProbe::Sources sources;
        sources.privileged = false;
        sources.root = "/nonexistent";
        sources.run = [systemctlRuns](std::string tool, std::vector<std::string>,
                                      double) -> asio::awaitable<std::optional<std::string>> {
            if (tool == "systemctl" && systemctlRuns) co_return std::string("\n");
            co_return std::nullopt;
        };
        asio::io_context gathering;
        std::optional<NetworkSetup> setup;
        // The gathering runs on its own io_context until the coroutine ends; its result is then
        // handed to the fake probe as if gathered.
        asio::co_spawn(gathering, NetworkProbe::gather(sources),
                       [&](std::exception_ptr, NetworkSetup result) { setup = std::move(result); });
        gathering.run();
        return *setup;
    };
    view.show();
    probe.finish(gathered(false));
    // A systemctl that cannot run gives the could-not-be-listed text; one that runs and prints
    // nothing gives the none-found text.
    EXPECT_EQ(emptyText(), "The network services could not be listed: systemctl could not be run on this computer.");

    view.findChild<QPushButton*>("refresh")->click();
    probe.finish(gathered(true));
    EXPECT_EQ(emptyText(), "No network service was found.");
}

TEST_F(NetworkViewTests, TrailingSectionsComeAfterTheTables) {
    // The view takes the label; showing places it in the view's own window, below the DNS section.
    auto* live = new QLabel("Test a destination");
    view.addTrailingSection(live);
    view.show();
    EXPECT_EQ(live->window(), &view);
    const auto* dns = view.findChild<QWidget*>("DNS");
    ASSERT_NE(dns, nullptr);
    // Compares top edges in view coordinates: the added section starts lower than the DNS table.
    EXPECT_GT(live->mapTo(&view, QPoint()).y(), dns->mapTo(&view, QPoint()).y());
}

} // namespace
} // namespace tervanquil
