#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "Connections/Records.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "FilterConnection/TurnBothSides.hpp"
#include "TervanquilApp/Connections/ViewPreferences.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil::testing {

// The fake filter with a history that can fail to be read.
class ConnectionsFilter : public FakeFilter {
public:
    std::optional<std::string> historyFailure;

    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) override {
        calls.push_back("history");
        sentLimit = limit;
        if (historyFailure) throw std::runtime_error(*historyFailure);
        co_return historyValue;
    }

    long count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }
};

// A filter model over the fake filter, whose side runs on the GUI thread
// between events, and view preferences in a settings file of the test's own.
class ViewFixture : public ::testing::Test {
protected:
    ViewFixture()
        : settings(directory.filePath("preferences.ini"), QSettings::IniFormat),
          preferences(settings),
          model(filter, io.get_executor(),
                FilterModel::Options{false, false, {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), 5}}) {}

    // Runs both sides until `condition` holds, for 10 s at most.
    bool runUntil(const std::function<bool()>& condition) {
        return turnUntil(io, condition);
    }

    // The filter's history as the model's next full refresh brings it.
    void arrive(std::vector<ConnectionRecord> records) {
        filter.historyValue = std::move(records);
        model.refresh(true);
        ASSERT_TRUE(runUntil([&] { return model.history() == filter.historyValue; }));
    }

    QTemporaryDir directory;
    QSettings settings;
    ViewPreferences preferences;
    ConnectionsFilter filter;
    asio::io_context io;
    FilterModel model;
};

} // namespace tervanquil::testing
