#pragma once

#include <QCoreApplication>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil::testing {

// The fake filter keeping every rule it was sent, in order, with the call.
class RecordingFilter : public FakeFilter {
public:
    struct Sent {
        std::string call; // "updateRule" or "addRule"
        Rule rule;
    };
    std::vector<Sent> sent;

    asio::awaitable<Change> addRule(Rule rule) override {
        sent.push_back({"addRule", rule});
        auto change = co_await FakeFilter::addRule(std::move(rule));
        co_return change;
    }
    asio::awaitable<Change> updateRule(Rule rule) override {
        sent.push_back({"updateRule", rule});
        auto change = co_await FakeFilter::updateRule(std::move(rule));
        co_return change;
    }
};

// A filter model over the recording filter, both driven on this thread.
class RecordingModel {
public:
    RecordingModel() : model(filter, io.get_executor(), FilterModel::Options{}) {}

    // Runs both sides until `count` rules were sent and the refresh after
    // the last edit was asked for, for 10 s at most.
    bool runUntilSent(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (filter.sent.size() < count || std::count(filter.calls.begin(), filter.calls.end(), "rules") == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        for (int i = 0; i < 20; ++i) turn(); // nothing more may follow
        return filter.sent.size() == count;
    }

    RecordingFilter filter;
    asio::io_context io;
    FilterModel model;

private:
    void turn() {
        io.poll();
        io.restart();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

} // namespace tervanquil::testing
