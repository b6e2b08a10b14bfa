#pragma once

#include <chrono>
#include <functional>
#include <future>

#include <QApplication>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "FilterConnection/TurnBothSides.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil::testing {

// Holds a fake probe on its worker thread until the test lets it go, so the
// test can look at a section while its run is under way. Lets go by itself
// at the end, so a failed test leaves no worker waiting.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        if (!opened_) promise_.set_value();
        opened_ = true;
    }
    void wait() const { released_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> released_ = promise_.get_future().share();
    bool opened_ = false;
};

// A filter model over the fake filter, whose side runs on the GUI thread
// between events.
class LiveTestsFixture : public ::testing::Test {
protected:
    LiveTestsFixture()
        : model(filter, io.get_executor(),
                FilterModel::Options{false, false,
                                     {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), 5}}) {}

    // Runs both sides until `condition` holds, for 10 s at most.
    bool runUntil(const std::function<bool()>& condition) {
        return turnUntil(io, condition);
    }

    FakeFilter filter;
    asio::io_context io;
    FilterModel model;
};

} // namespace tervanquil::testing
