#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "FilterConnection/TurnBothSides.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"

namespace tervanquil::testing {

// Answers every confirmation as told and keeps the questions.
class AnsweringDialogs final : public MessageDialogs {
public:
    bool answer = false;
    std::vector<Confirmation> asked;
    std::vector<Information> told;

    bool confirm(QWidget*, const Confirmation& question) override {
        asked.push_back(question);
        return answer;
    }
    void inform(QWidget*, const Information& message) override { told.push_back(message); }
};

// The fake filter, which can stop answering.
class ShellFilter : public FakeFilter {
public:
    std::optional<std::string> statusFailure;

    asio::awaitable<FilterStatus> status() override {
        calls.push_back("status");
        if (statusFailure) throw std::runtime_error(*statusFailure);
        co_return statusValue;
    }
};

// A filter model over the fake filter, user settings in a file of the test's
// own, and no forced values unless the test puts some in `forced`.
class ShellTest : public ::testing::Test {
protected:
    ShellTest()
        : defaults_(std::make_shared<QSettings>(directory_.filePath("user.ini"), QSettings::IniFormat)),
          forced_(std::make_shared<managedconfig::StaticConfigSource>()),
          config_(forced_, managedconfig::UserDefaultsSettingsSource(defaults_)) {}

    ~ShellTest() override {
        // Windows a test left open; deleting one may delete others with it.
        std::vector<QPointer<QWidget>> windows;
        for (QWidget* window : QApplication::topLevelWidgets()) windows.emplace_back(window);
        for (auto& window : windows) delete window.data();
    }

    FilterModel& model(bool demo = false) {
        FilterModel::Options options{demo, false, {}};
        options.sessionManager = sessionManager;
        model_.emplace(filter, io.get_executor(), options);
        return *model_;
    }

    // Runs the filter's side and the events until `condition`, 10 s at most.
    bool runUntil(const std::function<bool()>& condition) {
        return turnUntil(io, condition);
    }
    void settle(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            io.poll();
            io.restart();
            QApplication::processEvents();
        }
    }
    // The model has taken the fake's status.
    void receiveStatus() {
        model_->refresh(false);
        ASSERT_TRUE(runUntil([&] { return model_->status() == filter.statusValue && model_->reachable(); }));
    }
    long count(const std::string& call) const { return std::count(filter.calls.begin(), filter.calls.end(), call); }

    QTemporaryDir directory_;
    std::shared_ptr<QSettings> defaults_;
    std::shared_ptr<managedconfig::StaticConfigSource> forced_;
    managedconfig::ManagedConfig config_;
    ShellFilter filter;
    // Whether the model is told a session manager runs.
    bool sessionManager = true;
    asio::io_context io;
    std::optional<FilterModel> model_;
    AnsweringDialogs dialogs;
};

} // namespace tervanquil::testing
