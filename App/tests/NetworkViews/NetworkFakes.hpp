#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "TervanquilApp/NetworkViews/NetworkModel.hpp"

namespace tervanquil::testing {

// A probe the test finishes by hand, and a clock it moves by hand.
struct FakeProbe {
    std::vector<std::function<void(NetworkSetup)>> gatherings; // started, not yet finished
    int started = 0;
    std::vector<std::string> routeAddresses;
    std::vector<std::function<void(std::optional<RouteInfo>)>> routes;
    Date now = currentDate();

    NetworkModel::Options options() {
        NetworkModel::Options options;
        options.gather = [this](std::function<void(NetworkSetup)> finished) {
            ++started;
            gatherings.push_back(std::move(finished));
        };
        options.route = [this](std::string address, std::function<void(std::optional<RouteInfo>)> found) {
            routeAddresses.push_back(std::move(address));
            routes.push_back(std::move(found));
        };
        options.now = [this] { return now; };
        return options;
    }

    // Finishes the oldest running gathering with `inventory`, stamped now,
    // and lets the GUI thread take the result.
    void finish(NetworkInventory inventory = {}, std::vector<std::string> notes = {},
                bool packetFiltersNeedRoot = false) {
        finish(NetworkSetup{std::move(inventory), std::move(notes), packetFiltersNeedRoot});
    }
    void finish(NetworkSetup setup) {
        setup.inventory.gathered = now;
        auto finished = std::move(gatherings.front());
        gatherings.erase(gatherings.begin());
        finished(std::move(setup));
        settle();
    }

    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
};

} // namespace tervanquil::testing
