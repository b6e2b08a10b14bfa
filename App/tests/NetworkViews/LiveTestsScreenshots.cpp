// Draws the destination test and TLS inspection sections for
// scripts/screenshots, each after a run against a probe that answers at
// once: a destination the filter denied and a TLS check with one re-signed
// site, in the light and the dark palette.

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
#include "TervanquilApp/NetworkViews/TLSSection.hpp"
#include "TervanquilApp/Shell/Appearance.hpp"

namespace tervanquil {
namespace {

using Outcome = LiveTest::Step::Outcome;

LiveTest liveTest(const std::string& host, std::int64_t port, double) {
    return LiveTest{host, port,
                    {{"DNS", Outcome::ok, "93.184.215.14, 2606:2800:21f:cb07:6820:80da:af6b:8b2c", 18},
                     {"Connection", Outcome::failed, "Connection refused", 2},
                     {"TLS", Outcome::skipped, "not tried", std::nullopt}}};
}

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

bool waitFor(const LiveTestSection& live, const TLSSection& tls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((live.running() || tls.running()) && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return !live.running() && !tls.running();
}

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
    if (!waitFor(*live, *tls)) return false;
    pane.adjustSize();
    QApplication::processEvents();
    const QString path = out.filePath(QStringLiteral("network-live-tests-%1.png").arg(suffix));
    const bool saved = pane.grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace
} // namespace tervanquil

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());

    tervanquil::testing::FakeFilter filter;
    asio::io_context io;
    const auto hour = std::chrono::hours(1);
    tervanquil::FilterModel model(filter, io.get_executor(),
                                  tervanquil::FilterModel::Options{false, false, {hour, hour, hour, 5}});

    // The filter denied curl's last connection to the destination.
    tervanquil::ConnectionRecord denied;
    denied.flow.date = tervanquil::currentDate() - std::chrono::minutes(3);
    denied.flow.process.path = "/usr/bin/curl";
    denied.flow.destination = tervanquil::Destination(std::string("example.com"), std::string("93.184.215.14"), 443);
    denied.flow.transport = tervanquil::Transport::tcp();
    denied.verdict = tervanquil::Verdict::deny;
    denied.reason = tervanquil::Reason::mode(tervanquil::FilterMode::Kind::blockEverything);
    filter.historyValue = {denied};
    model.refresh(true);
    for (int i = 0; i < 200 && model.history().empty(); ++i) {
        io.poll();
        io.restart();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    tervanquil::Appearance::apply(true, false);
    bool ok = tervanquil::draw(model, out, QStringLiteral("light"));
    tervanquil::Appearance::apply(false, true);
    ok = tervanquil::draw(model, out, QStringLiteral("dark")) && ok;
    return ok ? 0 : 1;
}
