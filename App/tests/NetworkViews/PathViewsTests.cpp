/*
 * Tests PathData, which turns a connection record into path stages by asking the NetworkModel for
 * a route and a proxy, and the PathSummary, PathChain, PathStack, StageBox and StatusIcon widgets
 * that draw stages. The data tests run PathData over FakeProbe with a zero pause and settle the
 * event loop themselves, so each lookup starts and is answered where the test chooses. Each
 * expected stage list comes from PathBuilder::build with the same record, inventory, route and
 * proxy, so the tests check which inputs PathData gathers and when, not how the stages read.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include "Connections/Records.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/PathData.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"

namespace tervanquil {
namespace {

using testing::FakeProbe;

// Records one question put to the proxy hook; the defaulted == lets a whole vector of calls be
// compared at once.
struct ProxyCall {
    std::optional<std::string> host, address;
    std::optional<std::int64_t> port;
    bool operator==(const ProxyCall&) const = default;
};

// A path over the fake probe, already holding a reading, shown in a window
// of its own, without the pause (the test decides when events run).
class PathDataTests : public ::testing::Test {
protected:
    // The model gets one reading before any test and the view is shown first, since PathData looks
    // nothing up while its view is hidden.
    PathDataTests() : network(probe.options()) {
        network.refresh();
        NetworkInventory inventory;
        DNSResolver resolver;
        resolver.number = 1;
        resolver.nameservers = {"192.0.2.53"};
        inventory.dns = {resolver};
        probe.finish(inventory);
        view.show();
        PathData::Options options;
        options.pause = std::chrono::milliseconds(0);
        // The proxy hook records each question and answers direct at once, leaving only the route
        // lookup for the test to complete.
        options.proxy = [this](const ProxyConfiguration&, const std::optional<std::string>& host,
                               const std::optional<std::string>& address, std::optional<std::int64_t> port) {
            proxyCalls.push_back({host, address, port});
            return std::optional<ProxyChoice>(ProxyChoice::direct());
        };
        path = new PathData(network, &view, options);
    }

    // Gives the first line of the route stage, an empty string for a route stage without lines, or
    // nullopt when there is no route stage.
    std::optional<std::string> routeLine() const {
        for (const auto& stage : path->stages()) {
            if (stage.id == "route") return stage.lines.empty() ? std::string() : stage.lines.front();
        }
        return std::nullopt;
    }

    FakeProbe probe;
    NetworkModel network;
    QWidget view;
    PathData* path = nullptr;
    std::vector<ProxyCall> proxyCalls;
};

TEST_F(PathDataTests, WorksOutTheStagesWithTheRouteAndProxyOfTheDestination) {
    const auto record = testing::connection("/usr/bin/curl", "www.example", "192.0.2.80", 443);
    QSignalSpy changed(path, &PathData::stagesChanged);
    path->setRecord(record);
    // setRecord starts no lookup itself; the route is asked for only once events run.
    EXPECT_TRUE(path->stages().empty());
    FakeProbe::settle();
    ASSERT_EQ(probe.routeAddresses, std::vector<std::string>{"192.0.2.80"});
    EXPECT_TRUE(path->stages().empty()); // the route is still being looked up

    RouteInfo route;
    route.interface = "wg0";
    probe.routes[0](route);
    FakeProbe::settle();
    // After the route arrives the proxy has been asked once with the record's host, address and
    // port, and the stages match PathBuilder on the same four inputs, with one stagesChanged.
    EXPECT_EQ(proxyCalls, (std::vector<ProxyCall>{{"www.example", "192.0.2.80", 443}}));
    auto expected = PathBuilder::build(record, network.inventory(), route, ProxyChoice::direct());
    EXPECT_EQ(path->stages(), expected);
    EXPECT_EQ(changed.count(), 1);

    // The same record again: nothing cleared, nothing looked up.
    path->setRecord(record);
    FakeProbe::settle();
    EXPECT_EQ(path->stages(), expected);
    EXPECT_EQ(probe.routeAddresses.size(), 1u);
}

// Without a lookup of its own the path asks the network model, which may run
// a proxy auto-configuration script for seconds: the stages wait for its
// answer instead of showing the script's answer as unknown.
TEST(PathDataProxyTests, TheStagesFollowTheModelsProxyAnswer) {
    FakeProbe probe;
    auto options = probe.options();
    // Unlike PathData's own hook, this model option takes a callback; keeping it lets the test
    // decide when the proxy answer arrives.
    std::vector<std::function<void(std::optional<ProxyChoice>)>> answers;
    options.proxy = [&answers](std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                               std::function<void(std::optional<ProxyChoice>)> found) {
        answers.push_back(std::move(found));
    };
    NetworkModel network(options);
    network.refresh();
    probe.finish(NetworkInventory{});
    QWidget view;
    view.show();
    PathData::Options pathOptions;
    pathOptions.pause = std::chrono::milliseconds(0);
    auto* path = new PathData(network, &view, pathOptions);

    // No address means no route lookup, so the stages wait only for the proxy answer.
    const auto record = testing::connection("/usr/bin/curl", "www.example", std::nullopt, 443);
    path->setRecord(record);
    FakeProbe::settle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(path->stages().empty());

    const auto proxy = ProxyChoice::direct();
    answers[0](proxy);
    FakeProbe::settle();
    // Expected stages use no route and the proxy choice the model delivered.
    EXPECT_EQ(path->stages(), PathBuilder::build(record, network.inventory(), std::nullopt, proxy));
}

TEST_F(PathDataTests, ARecordWithoutAnAddressLooksUpNoRoute) {
    const auto record = testing::connection("/usr/bin/curl", "www.example", std::nullopt, std::nullopt);
    path->setRecord(record);
    FakeProbe::settle();
    // Without an address no route is asked for and the stages are built at once with no route,
    // while the proxy hook still answers direct.
    EXPECT_TRUE(probe.routeAddresses.empty());
    EXPECT_EQ(path->stages(), PathBuilder::build(record, network.inventory(), std::nullopt, ProxyChoice::direct()));
}

TEST_F(PathDataTests, ARecordPassedOverOrReplacedLeavesNoTrace) {
    const auto first = testing::connection("/usr/bin/curl", "one.example", "192.0.2.1", 443);
    const auto second = testing::connection("/usr/bin/curl", "two.example", "192.0.2.2", 443);
    const auto third = testing::connection("/usr/bin/curl", "three.example", "192.0.2.3", 443);

    // Passed over within the pause: nothing is looked up for it.
    path->setRecord(first);
    path->setRecord(second);
    FakeProbe::settle();
    // first and second were set before any event ran, so first was passed over and only second's
    // address was looked up.
    EXPECT_EQ(probe.routeAddresses, std::vector<std::string>{"192.0.2.2"});

    // Replaced while its route is looked up: its late answer is dropped.
    path->setRecord(third);
    FakeProbe::settle();
    RouteInfo route;
    route.interface = "eth0";
    // routes[0] is second's late answer and is dropped, leaving the stages empty; routes[1]
    // belongs to third and builds them.
    probe.routes[0](route);
    FakeProbe::settle();
    EXPECT_TRUE(path->stages().empty());
    probe.routes[1](route);
    FakeProbe::settle();
    ASSERT_FALSE(path->stages().empty());
    EXPECT_EQ(path->stages().back().lines.front(), "three.example:443");
    // second's dropped route answer led to no proxy question, so only third's path asked.
    EXPECT_EQ(proxyCalls.size(), 1u);
}

TEST_F(PathDataTests, OffScreenNothingIsLookedUpUntilTheViewIsShownAgain) {
    view.hide();
    path->setRecord(testing::connection("/usr/bin/curl", "www.example", "192.0.2.80", 443));
    FakeProbe::settle();
    EXPECT_TRUE(probe.routeAddresses.empty());
    // Showing the view again runs the lookup for the record set while hidden.
    view.show();
    FakeProbe::settle();
    EXPECT_EQ(probe.routeAddresses.size(), 1u);
}

// A reading over a minute old is renewed first: the path waits for the new
// one rather than being built from the old.
TEST_F(PathDataTests, AStaleReadingIsRenewedBeforeThePathIsBuilt) {
    // Two minutes past the fixture's reading it is stale, so setRecord starts a second gathering
    // and builds nothing until that finishes.
    probe.now += std::chrono::minutes(2);
    path->setRecord(testing::connection("/usr/bin/curl", "www.example", std::nullopt, 443));
    FakeProbe::settle();
    EXPECT_EQ(probe.started, 2);
    EXPECT_TRUE(path->stages().empty());
    NetworkInventory renewed;
    DNSResolver resolver;
    resolver.number = 1;
    resolver.domain = "example";
    resolver.nameservers = {"198.51.100.53"};
    renewed.dns = {resolver};
    probe.finish(renewed);
    ASSERT_FALSE(path->stages().empty());
    EXPECT_EQ(path->stages(), PathBuilder::build(*path->record(), network.inventory(), std::nullopt,
                                                 ProxyChoice::direct()));
    EXPECT_EQ(network.inventory().dns.at(0).nameservers.at(0), "198.51.100.53");
}

// A denied connection over an empty inventory with no route and no proxy; the tiny-titles test
// shows six stages, App to Target.
std::vector<PathStage> sixStages() {
    NetworkInventory inventory;
    return PathBuilder::build(testing::connection("/usr/bin/curl", "www.example", "192.0.2.80", 443,
                                                  Verdict::deny),
                              inventory, std::nullopt, std::nullopt);
}

TEST(PathViewsTests, EveryViewDrawsOneItemPerStageWithArrowsOnlyBetween) {
    const auto stages = sixStages();
    PathSummary summary;
    PathChain chain;
    PathStack stack;
    summary.setStages(stages);
    chain.setStages(stages);
    stack.setStages(stages);
    struct Case {
        QWidget* view;
        const char* item;
    };
    for (const auto& [view, item] : {Case{&summary, "stage"}, Case{&chain, "stageBox"}, Case{&stack, "stageRow"}}) {
        // Each view names its per-stage widget differently, yet all have one StatusIcon per stage
        // and one arrow fewer, e.g. six stages give five arrows.
        EXPECT_EQ(view->findChildren<QWidget*>(item).size(), stages.size()) << item;
        EXPECT_EQ(view->findChildren<QLabel*>("arrow").size(), stages.size() - 1) << item;
        EXPECT_EQ(view->findChildren<StatusIcon*>().size(), stages.size()) << item;
    }

    // Setting no stages removes every label, arrows included.
    summary.setStages({});
    chain.setStages({});
    stack.setStages({});
    for (QWidget* view : {static_cast<QWidget*>(&summary), static_cast<QWidget*>(&chain),
                          static_cast<QWidget*>(&stack)}) {
        EXPECT_TRUE(view->findChildren<QLabel*>().empty());
    }
}

TEST(PathViewsTests, ASummaryTooWideForItsSpaceShowsTheTinyTitles) {
    const auto stages = sixStages();
    QWidget window;
    auto* summary = new PathSummary(&window);
    summary->setStages(stages);
    window.show();
    auto titles = [&] {
        QStringList shown;
        for (auto* label : summary->findChildren<QLabel*>("stageTitle")) shown << label->text();
        return shown;
    };
    // At 2000 px the full titles fit; at the width of the minimum size hint the summary turns tiny
    // and shows the short titles.
    summary->resize(2000, 20);
    EXPECT_FALSE(summary->tiny());
    EXPECT_EQ(titles().first(), "Application");

    summary->resize(summary->minimumSizeHint().width(), 20);
    EXPECT_TRUE(summary->tiny());
    EXPECT_EQ(titles(), (QStringList{"App", "DNS", "Proxy", "Filters", "Route", "Target"}));
    // Read out by the short titles all the same.
    EXPECT_EQ(summary->findChildren<QWidget*>("stage").first()->accessibleName(), "Application");
}

TEST(PathViewsTests, AStageBoxAndItsIcon) {
    // A stage without lines shows only its title and has no tooltip.
    PathStage bare{"filters", "Content filters", {}, PathStage::Tone::denied, PathStage::Status::blocked};
    StageBox empty(bare);
    EXPECT_TRUE(empty.findChildren<QLabel*>("stageLine").empty());
    EXPECT_EQ(empty.toolTip(), "");
    EXPECT_EQ(empty.findChild<QLabel*>("stageTitle")->text(), "Content filters");

    PathStage full = bare;
    full.lines = {"blocked by rule: curl", "mode: ask"};
    StageBox box(full);
    // Lines are joined by a newline for the tooltip and by ". " for the accessible description.
    EXPECT_EQ(box.toolTip(), "blocked by rule: curl\nmode: ask");
    EXPECT_EQ(box.accessibleDescription(), "blocked by rule: curl. mode: ask");

    struct Case {
        PathStage::Status status;
        const char* symbol;
        const char* spoken;
    };
    // Each status maps to one symbol name, kept in the icon's "symbol" property, and one spoken
    // name.
    for (const auto& [status, symbol, spoken] :
         {Case{PathStage::Status::ok, "checkmark.circle.fill", "fine"},
          Case{PathStage::Status::blocked, "xmark.circle.fill", "stopped here"},
          Case{PathStage::Status::neutral, "circle.dashed", "not checked or not reached"}}) {
        StatusIcon icon(status);
        EXPECT_EQ(icon.property("symbol").toString(), symbol);
        EXPECT_EQ(icon.accessibleName(), spoken);
    }
}

// A line longer than four wrapped lines keeps its start and end, loses its
// middle, and is shown whole in what remains; a short one is left as it is.
TEST(PathViewsTests, AStageLineLongerThanFourLinesIsShortenedInTheMiddle) {
    QString long_;
    // 120 numbered words and a final "end" give a line much longer than four wrapped lines in a
    // 300 px box.
    for (int i = 0; i < 120; ++i) long_ += QStringLiteral("word%1 ").arg(i);
    long_ += QStringLiteral("end");
    PathStage stage{"route", "Route", {"via eth0", long_.toStdString()}, PathStage::Tone::normal,
                    PathStage::Status::ok};
    StageBox box(stage);
    box.resize(300, 400);
    box.show();
    QApplication::processEvents();
    const auto lines = box.findChildren<QLabel*>("stageLine");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->text(), "via eth0");
    const QString shown = lines[1]->text();
    EXPECT_TRUE(shown.startsWith("word0 ")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(" end")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    // Height of five text lines in the label's font: the shortened label must need less than that
    // at its width and still be given at least the height it needs.
    const int fiveLines =
        QFontMetrics(lines[1]->font()).boundingRect(QRect(0, 0, 1000, 1000), 0, "x\nx\nx\nx\nx").height();
    EXPECT_LT(lines[1]->heightForWidth(lines[1]->width()), fiveLines) << "more than four lines";
    EXPECT_GE(lines[1]->height(), lines[1]->heightForWidth(lines[1]->width())) << "cut off at the bottom";
    // The tooltip keeps both lines whole, the long one uncut.
    EXPECT_EQ(box.toolTip(), "via eth0\n" + long_);
}

} // namespace
} // namespace tervanquil
