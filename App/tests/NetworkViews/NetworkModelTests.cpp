/*
 * Checks NetworkModel against FakeProbe, whose gatherings and route lookups the tests finish by
 * hand and whose clock they move by hand. Each test builds a model from the probe's options, calls
 * refresh, refreshIfNeeded or route, then completes the probe's pending callbacks and checks the
 * signals, the stored inventory and the count of started gatherings. FakeProbe::finish stamps the
 * result with the probe's current time and pumps the event loop, so the model has taken each
 * result before the checks that follow.
 */
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "NetworkViews/NetworkFakes.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

namespace tervanquil {
namespace {

using testing::FakeProbe;

// The inventory holds only one resolver with one nameserver, so a test can tell two readings apart
// by dns[0].nameservers[0]; callers pass a different documentation address for each.
NetworkInventory withResolver(const std::string& server) {
    NetworkInventory inventory;
    DNSResolver resolver;
    resolver.number = 1;
    resolver.nameservers = {server};
    inventory.dns = {resolver};
    return inventory;
}

TEST(NetworkModelTests, RefreshGathersOnceAndStoresBeforeLoadingEnds) {
    FakeProbe probe;
    NetworkModel model(probe.options());
    QSignalSpy loading(&model, &NetworkModel::loadingChanged);
    QSignalSpy loaded(&model, &NetworkModel::loadedChanged);
    EXPECT_FALSE(model.loading());
    EXPECT_FALSE(model.loaded());

    // The fake never finishes by itself, so the model stays loading until probe.finish, and
    // `started` counts calls to gather.
    model.refresh();
    EXPECT_TRUE(model.loading());
    model.refresh(); // a second one while the first runs starts nothing
    EXPECT_EQ(probe.started, 1);

    // Whoever watches loading end finds the new inventory already there.
    std::optional<NetworkInventory> seenWhenDone;
    // Connected after the spies, this lambda reads the inventory at the very moment
    // loadingChanged(false) fires; if the model emitted before storing, seenWhenDone would hold an
    // inventory without the new resolver.
    QObject::connect(&model, &NetworkModel::loadingChanged, [&](bool now) {
        if (!now) seenWhenDone = model.inventory();
    });
    probe.finish(withResolver("192.0.2.53"), {"nmcli is not installed."});
    EXPECT_FALSE(model.loading());
    EXPECT_TRUE(model.loaded());
    ASSERT_TRUE(seenWhenDone);
    EXPECT_EQ(seenWhenDone->dns.at(0).nameservers.at(0), "192.0.2.53");
    EXPECT_EQ(model.notes(), std::vector<std::string>{"nmcli is not installed."});
    // Two loadingChanged emissions, true at the first refresh and false at the finish; the ignored
    // second refresh added none, and loaded changed once.
    EXPECT_EQ(loading.count(), 2);
    EXPECT_EQ(loaded.count(), 1);

    // The next refresh is a new gathering; `loaded` never goes back.
    model.refresh();
    EXPECT_EQ(probe.started, 2);
    EXPECT_TRUE(model.loaded());
}

// A caller that asks for a fresh reading while an older gathering runs is
// answered with that gathering's result, never with the inventory held
// before it.
TEST(NetworkModelTests, RefreshDuringAGatheringWaitsForItsResult) {
    FakeProbe probe;
    NetworkModel model(probe.options());
    model.refresh();
    probe.finish(withResolver("192.0.2.1"));

    // Five minutes later the held reading is stale, so both callback-taking calls below must wait
    // for the gathering the plain refresh started instead of starting their own; `started` stays
    // 2.
    probe.now += std::chrono::minutes(5);
    model.refresh();
    std::vector<std::string> answers;
    model.refresh([&] { answers.push_back(model.inventory().dns.at(0).nameservers.at(0)); });
    model.refreshIfNeeded([&] { answers.push_back(model.inventory().dns.at(0).nameservers.at(0)); });
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(probe.started, 2);

    probe.finish(withResolver("192.0.2.2"));
    EXPECT_EQ(answers, (std::vector<std::string>{"192.0.2.2", "192.0.2.2"}));
}

TEST(NetworkModelTests, RefreshIfNeededKeepsAReadingUpToAMinuteOld) {
    FakeProbe probe;
    NetworkModel model(probe.options());

    model.refreshIfNeeded(); // nothing read yet
    EXPECT_EQ(probe.started, 1);
    probe.finish();

    struct Case {
        std::chrono::seconds later;
        int started;
    };
    // Each case puts the clock at the stored reading's gathered time plus an offset: 0 s and 60 s
    // reuse the reading (started stays 1), 61 s starts a second gathering, so exactly one minute
    // still counts as fresh.
    for (const auto& [later, started] : {Case{std::chrono::seconds(0), 1}, Case{std::chrono::seconds(60), 1},
                                         Case{std::chrono::seconds(61), 2}}) {
        FakeProbe::settle();
        probe.now = model.inventory().gathered + later;
        bool done = false;
        model.refreshIfNeeded([&] { done = true; });
        EXPECT_EQ(probe.started, started) << later.count() << " s later";
        // Only the 61 s case leaves a gathering open, and finishing it is what makes `done` true
        // there.
        if (!probe.gatherings.empty()) probe.finish();
        EXPECT_TRUE(done);
    }

    // A fresh reading is handed back at once even while another gathering
    // runs.
    model.refresh();
    // After the loop the last finish stamped its reading with the current clock, so that reading
    // is zero seconds old: the callback runs at once although the plain refresh above is still
    // running.
    bool done = false;
    model.refreshIfNeeded([&] { done = true; });
    EXPECT_TRUE(done);
}

TEST(NetworkModelTests, StoringAnEqualReadingNotifiesNobody) {
    FakeProbe probe;
    NetworkModel model(probe.options());
    model.refresh();
    probe.finish(withResolver("192.0.2.1"));
    // The clock has not moved, so the second finish stamps the same gathered time, the inventories
    // compare equal and inventoryChanged stays silent; one second later only the timestamp
    // differs, and that alone makes a new reading.
    QSignalSpy changed(&model, &NetworkModel::inventoryChanged);
    model.refresh();
    probe.finish(withResolver("192.0.2.1"));
    EXPECT_EQ(changed.count(), 0);
    probe.now += std::chrono::seconds(1);
    model.refresh();
    probe.finish(withResolver("192.0.2.1")); // gathered later: a new reading
    EXPECT_EQ(changed.count(), 1);
}

TEST(NetworkModelTests, DemoModeHoldsTheDemoInventoryAndRunsNothing) {
    FakeProbe probe;
    auto options = probe.options();
    options.demo = true;
    NetworkModel model(options);
    QSignalSpy loading(&model, &NetworkModel::loadingChanged);
    bool done = false;
    // In demo mode the callback runs synchronously, before any settle, and the probe's gather is
    // never called.
    model.refreshIfNeeded([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(model.loaded());
    EXPECT_EQ(loading.count(), 0);
    EXPECT_EQ(probe.started, 0);
    // The gathered field is copied from the model so that only the rest of the inventory must
    // equal DemoData::inventory().
    auto expected = DemoData::inventory();
    expected.gathered = model.inventory().gathered;
    EXPECT_EQ(model.inventory(), expected);
    EXPECT_FALSE(model.inventory().configurations.empty());

    // The nested optional tells "callback never ran" (outer empty) from "ran with no route" (inner
    // empty); demo mode must answer with no route without asking the probe.
    std::optional<std::optional<RouteInfo>> route;
    QObject receiver;
    model.route("192.0.2.7", &receiver, [&](std::optional<RouteInfo> found) { route = found; });
    FakeProbe::settle();
    EXPECT_TRUE(probe.routeAddresses.empty());
    ASSERT_TRUE(route);
    EXPECT_FALSE(*route);
}

TEST(NetworkModelTests, RouteAnswersOnlyAReceiverThatStillExists) {
    FakeProbe probe;
    NetworkModel model(probe.options());
    RouteInfo found;
    found.interface = "wg0";
    int answers = 0;
    std::optional<RouteInfo> route;
    QObject kept;
    model.route("192.0.2.7", &kept, [&](std::optional<RouteInfo> value) {
        ++answers;
        route = value;
    });
    {
        // `gone` is destroyed before its lookup is answered, so its callback must never run and
        // `answers` ends at 1.
        QObject gone;
        model.route("192.0.2.8", &gone, [&](std::optional<RouteInfo>) { ++answers; });
    }
    EXPECT_EQ(probe.routeAddresses, (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
    // The probe answers both lookups in request order, and settle pumps events before the count is
    // checked.
    probe.routes[0](found);
    probe.routes[1](found);
    FakeProbe::settle();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(route, found);
}

} // namespace
} // namespace tervanquil
