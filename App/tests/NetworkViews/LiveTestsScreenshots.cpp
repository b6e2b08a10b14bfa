// Draws the destination test and TLS inspection sections for
// scripts/screenshots, each after a run against a probe that answers at
// once: a destination the filter denied and a TLS check with one re-signed
// site, in the light and the dark palette. Then the Network section's tables
// as an ordinary user sees them: the packet filters could not be listed,
// and Tervanquil's own filter comes from the filter's status.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>

#include <asio/io_context.hpp>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/NetworkViews/LiveTestSection.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"
#include "TervanquilApp/NetworkViews/TLSSection.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"

namespace tervanquil {
namespace {

using Outcome = LiveTest::Step::Outcome;

// Answers at once with the same three steps for any host and port; the timeout is ignored.
LiveTest liveTest(const std::string& host, std::int64_t port, double) {
    return LiveTest{host, port,
                    {{"DNS", Outcome::ok, "93.184.215.14, 2606:2800:21f:cb07:6820:80da:af6b:8b2c", 18},
                     {"Connection", Outcome::failed, "Connection refused", 2},
                     {"TLS", Outcome::skipped, "not tried", std::nullopt}}};
}

// Chooses a result by site: one site gets a trusted chain through a corporate inspection CA and a
// ReSigned verdict, another a timeout and a Failed verdict, and every other site a trusted chain
// under a public root with a BuiltIn verdict. The second field of each chain entry is left empty.
std::vector<TLSProbe::Result> tlsChecks(const std::vector<std::string>& sites) {
    using namespace TLSInspection;
    std::vector<TLSProbe::Result> results;
    for (const auto& site : sites) {
        if (site == "www.google.com") {
            results.push_back({TLSCheck{site, {{site, ""}, {"Corp Inspection CA", ""}, {"Corp Root CA", ""}}, true, {}},
                               {ReSigned{"Corp Root CA", "Corp Inspection CA"}}});
        } else if (site == "www.wikipedia.org") {
            results.push_back({TLSCheck{site, {}, false, "no answer within 8 s"}, {Failed{"no answer within 8 s"}}});
        } else {
            results.push_back({TLSCheck{site, {{site, ""}, {"Public Issuing CA", ""}, {"Public Root CA", ""}}, true, {}},
                               {BuiltIn{"Public Root CA"}}});
        }
    }
    return results;
}

// Pumps Qt events in 5 ms slices until both sections have finished or 10 s have passed; false
// means a run never ended, and draw then saves no image.
bool waitFor(const LiveTestSection& live, const TLSSection& tls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((live.running() || tls.running()) && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return !live.running() && !tls.running();
}

// The sections are created with new and handed to the layout, which gives them to `pane` as
// children, so they are destroyed with it.
bool draw(FilterModel& model, const QDir& out, const QString& suffix) {
    QWidget pane;
    pane.setFixedWidth(720);
    auto* column = new QVBoxLayout(&pane);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(18);
    auto* live = new LiveTestSection(model, &liveTest);
    auto* tls = new TLSSection(&tlsChecks);
    column->addWidget(live);
    column->addWidget(tls);
    column->addStretch();
    pane.show();

    live->findChild<QLineEdit*>("destination")->setText("https://example.com/");
    live->findChild<QPushButton*>("test")->click();
    tls->findChild<QPushButton*>("check")->click();
    // Both runs were started by clicking; the grab happens only after both have ended, so the
    // image shows their results.
    if (!waitFor(*live, *tls)) return false;
    // The pane grows to fit the rows the results added; processing events lets the layout settle
    // before the grab.
    pane.adjustSize();
    QApplication::processEvents();
    const QString path = out.filePath(QStringLiteral("network-live-tests-%1.png").arg(suffix));
    const bool saved = pane.grab().save(path, "PNG");
    // The path is printed only for an image that was written.
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

// What an ordinary user's gathering finds on a desktop with NetworkManager
// and systemd-resolved: nft and iptables-save were not run.
NetworkSetup ordinaryUserSetup() {
    NetworkSetup setup;
    // Set because nft and iptables-save were not run; the view then reports that the packet
    // filters could not be listed.
    setup.packetFiltersNeedRoot = true;
    auto& inventory = setup.inventory;
    NetworkConfiguration office;
    office.id = "0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e";
    office.name = "Office";
    office.kind = NetworkConfiguration::Kind::vpn;
    office.provider = "WireGuard";
    inventory.configurations = {office};
    inventory.vpns = {{"0B9D3C2E-1F4A-4B5C-8D7E-6F5A4B3C2D1E", "Office", "Disconnected", "wireguard", false}};
    // Builds a running, enabled service entry in the fields of SystemExtensionInfo, with the unit
    // name as bundleID and its description as name.
    auto unit = [](std::string id, std::string description) {
        SystemExtensionInfo info;
        info.category = "network_extension";
        info.teamID = "-";
        info.bundleID = std::move(id);
        info.name = std::move(description);
        info.state = "active running";
        info.enabled = true;
        info.active = true;
        return info;
    };
    inventory.extensions = {unit("tervanquil-filter.service", "Tervanquil network filter"),
                            unit("NetworkManager.service", "Network Manager"),
                            unit("systemd-resolved.service", "Network Name Resolution")};
    // Two resolvers: a global one numbered 1, and one numbered 2 bound to a wireless interface
    // with a search domain.
    DNSResolver global;
    global.number = 1;
    global.nameservers = {"9.9.9.9", "149.112.112.112"};
    DNSResolver link;
    link.number = 2;
    link.nameservers = {"192.168.1.1"};
    link.searchDomains = {"home.arpa"};
    link.interface = "wlp2s0";
    inventory.dns = {global, link};
    return setup;
}

// `withoutSystemctl`: on a machine where systemctl could not be run, so the
// services behind the setup are unknown.
bool drawOrdinaryUser(FilterModel& model, const QDir& out, const QString& suffix, bool withoutSystemctl = false) {
    NetworkModel::Options options;
    // The gather callback calls `finished` at once, on the calling thread; without systemctl the
    // service list is emptied and servicesNotListed marks it as unknown.
    options.gather = [withoutSystemctl](std::function<void(NetworkSetup)> finished) {
        auto setup = ordinaryUserSetup();
        if (withoutSystemctl) {
            setup.inventory.extensions.clear();
            setup.servicesNotListed = true;
        }
        finished(std::move(setup));
    };
    NetworkModel network(options);
    NetworkView view(network, model);
    view.resize(900, 640);
    view.show();
    // Twenty rounds of event processing of at most 5 ms each let the model deliver the setup and
    // the view lay out; nothing else is waited for before the grab.
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const QString path = out.filePath(
        (withoutSystemctl ? QStringLiteral("network-no-systemctl-%1.png") : QStringLiteral("network-ordinary-user-%1.png"))
            .arg(suffix));
    const bool saved = view.grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace
} // namespace tervanquil

int main(int argc, char** argv) {
    // The offscreen platform lets the images be drawn without a display, unless the caller chose a
    // platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Images go to the directory given as the first argument, or the current one; it is created if
    // missing.
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());

    tervanquil::testing::FakeFilter filter;
    asio::io_context io;
    const auto hour = std::chrono::hours(1);
    tervanquil::FilterModel model(filter, io.get_executor(),
                                  tervanquil::FilterModel::Options{false, false, {hour, hour, hour, 5}});

    // The filter denied curl's last connection to the destination.
    tervanquil::ConnectionRecord denied;
    // Three minutes before now, so the history shows a recent connection.
    denied.flow.date = tervanquil::currentDate() - std::chrono::minutes(3);
    denied.flow.process.path = "/usr/bin/curl";
    denied.flow.destination = tervanquil::Destination(std::string("example.com"), std::string("93.184.215.14"), 443);
    denied.flow.transport = tervanquil::Transport::tcp();
    denied.verdict = tervanquil::Verdict::deny;
    denied.reason = tervanquil::Reason::mode(tervanquil::FilterMode::Kind::blockEverything);
    filter.historyValue = {denied};
    // Set so that model.status() gets filled, which the loop below waits for.
    filter.statusValue.extensionVersion = "1.0 (100)";
    model.refresh(true);
    // Up to 200 rounds of turning the filter side and Qt events until both history and status have
    // arrived; restart() is needed because poll() leaves the io_context stopped once it runs out
    // of work, and a stopped context runs nothing more.
    for (int i = 0; i < 200 && (model.history().empty() || !model.status()); ++i) {
        io.poll();
        io.restart();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    tervanquil::Appearance::apply(true, false);
    // Each drawing runs before `&& ok`, so every image is still attempted after an earlier one
    // failed; the exit code is 0 only if all five were saved.
    bool ok = tervanquil::draw(model, out, QStringLiteral("light"));
    tervanquil::Appearance::apply(false, true);
    ok = tervanquil::draw(model, out, QStringLiteral("dark")) && ok;
    ok = tervanquil::drawOrdinaryUser(model, out, QStringLiteral("dark")) && ok;
    // Back to the light palette for the last two images of the Network section.
    tervanquil::Appearance::apply(true, false);
    ok = tervanquil::drawOrdinaryUser(model, out, QStringLiteral("light")) && ok;
    ok = tervanquil::drawOrdinaryUser(model, out, QStringLiteral("light"), true) && ok;
    return ok ? 0 : 1;
}
