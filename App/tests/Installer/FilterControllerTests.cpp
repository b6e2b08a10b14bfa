#include "TervanquilApp/Installer/FilterController.hpp"
#include "TervanquilApp/Installer/FilterService.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

// Answers each call with the outcome set for it. With `hold`, answers wait
// in a queue until the test releases them, so requests can overlap.
class FakeFilterService final : public FilterService {
public:
    bool needsApproval = false;
    std::optional<QString> approvalError, enableError, disableError, readError, startError, stopError;
    UnitState unit;
    bool hold = false;
    std::vector<std::string> calls;

    void releaseOne() {
        auto next = std::move(held_.front());
        held_.pop_front();
        next();
    }
    void releaseAll() {
        while (!held_.empty()) releaseOne();
    }

    void checkApproval(std::function<void(bool)> done) override {
        answer("checkApproval", [this, done] { done(needsApproval); });
    }
    void requestApproval(Done done) override {
        answer("requestApproval", [this, done] { done(approvalError); });
    }
    void enableUnit(Done done) override { answer("enable", [this, done] { done(enableError); }); }
    void disableUnit(Done done) override { answer("disable", [this, done] { done(disableError); }); }
    void readUnit(std::function<void(std::optional<QString>, UnitState)> done) override {
        answer("read", [this, done] { done(readError, unit); });
    }
    void startUnit(bool restart, Done done) override {
        answer(restart ? "restart" : "start", [this, done] { done(startError); });
    }
    void stopUnit(Done done) override { answer("stop", [this, done] { done(stopError); }); }

private:
    void answer(const char* call, std::function<void()> reply) {
        calls.emplace_back(call);
        if (hold) {
            held_.push_back(std::move(reply));
        } else {
            reply();
        }
    }
    std::deque<std::function<void()>> held_;
};

struct Recorded {
    QStringList statuses;
    int onActiveRuns = 0;
};

std::unique_ptr<FilterController> controllerOver(FakeFilterService& service, Recorded& recorded) {
    auto controller = std::make_unique<FilterController>(service);
    QObject::connect(controller.get(), &FilterController::statusChanged,
                     [&recorded](const QString& status) { recorded.statuses << status; });
    controller->onActive = [&recorded] { ++recorded.onActiveRuns; };
    return controller;
}

const QString approval = QStringLiteral("Waiting for approval in the administrator password prompt");

TEST(FilterController, StartsNotInstalledWithoutAskingTheSystem) {
    FakeFilterService service;
    FilterController controller(service);
    EXPECT_EQ(controller.status(), QStringLiteral("Not installed"));
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(service.calls.empty());
}

TEST(FilterController, ActivationStatusSequences) {
    struct Case {
        const char* name;
        bool needsApproval;
        std::optional<QString> approvalError, enableError, readError, startError;
        QStringList statuses;
        std::vector<std::string> calls;
        bool active;
    };
    const QString requesting = QStringLiteral("Requesting activation…");
    const QString enabled = QStringLiteral("Filter service enabled");
    const QString filterOn = QStringLiteral("Network filter enabled");
    const Case cases[] = {
        {"approved already", false, {}, {}, {}, {}, {requesting, enabled, filterOn},
         {"checkApproval", "enable", "read", "start"}, true},
        {"approved at the prompt", true, {}, {}, {}, {}, {requesting, approval, enabled, filterOn},
         {"checkApproval", "requestApproval", "enable", "read", "start"}, true},
        {"refused at the prompt", true, QStringLiteral("an administrator did not approve the change"), {}, {}, {},
         {requesting, approval, QStringLiteral("Failed: an administrator did not approve the change")},
         {"checkApproval", "requestApproval"}, false},
        {"enabling fails", false, {}, QStringLiteral("Unit file tervanquil-filter.service does not exist."), {}, {},
         {requesting, QStringLiteral("Failed: Unit file tervanquil-filter.service does not exist.")},
         {"checkApproval", "enable"}, false},
        {"reading the unit fails", false, {}, {}, QStringLiteral("Access denied"), {},
         {requesting, enabled, QStringLiteral("Load failed: Access denied")}, {"checkApproval", "enable", "read"},
         false},
        {"the service does not start", false, {}, {}, {}, QStringLiteral("the filter service's job ended with \"failed\""),
         {requesting, enabled, QStringLiteral("Start failed: the filter service's job ended with \"failed\"")},
         {"checkApproval", "enable", "read", "start"}, false},
    };
    for (const auto& c : cases) {
        FakeFilterService service;
        service.needsApproval = c.needsApproval;
        service.approvalError = c.approvalError;
        service.enableError = c.enableError;
        service.readError = c.readError;
        service.startError = c.startError;
        Recorded recorded;
        auto controller = controllerOver(service, recorded);
        controller->activate();
        EXPECT_EQ(recorded.statuses, c.statuses) << c.name;
        EXPECT_EQ(service.calls, c.calls) << c.name;
        EXPECT_EQ(controller->isActive(), c.active) << c.name;
        EXPECT_EQ(recorded.onActiveRuns, c.active ? 1 : 0) << c.name;
    }
}

TEST(FilterController, RestartsOnlyADaemonOlderThanTheInstalledOne) {
    struct Case {
        FilterService::UnitState unit;
        const char* expected;
    };
    const Case cases[] = {
        {{false, false}, "start"},
        {{true, false}, "start"},
        {{true, true}, "restart"},
    };
    for (const auto& c : cases) {
        FakeFilterService service;
        service.unit = c.unit;
        FilterController controller(service);
        controller.activate();
        EXPECT_EQ(service.calls.back(), c.expected) << c.unit.running << c.unit.runningBuildIsOutdated;
        EXPECT_EQ(controller.status(), QStringLiteral("Network filter enabled"));
    }
}

TEST(FilterController, RemovalStopsBeforeDisablingAndEndsInactive) {
    FakeFilterService service;
    Recorded recorded;
    auto controller = controllerOver(service, recorded);
    controller->activate();
    ASSERT_TRUE(controller->isActive());
    recorded.statuses.clear();
    service.calls.clear();
    service.needsApproval = true;

    controller->deactivate();
    EXPECT_EQ(recorded.statuses,
              (QStringList{QStringLiteral("Requesting removal…"), approval, QStringLiteral("Filter service removed")}));
    EXPECT_EQ(service.calls, (std::vector<std::string>{"checkApproval", "requestApproval", "stop", "disable"}));
    EXPECT_FALSE(controller->isActive());
    EXPECT_EQ(recorded.onActiveRuns, 1);
}

TEST(FilterController, AFailedRemovalKeepsTheFilterAndStateAsTheyWere) {
    FakeFilterService service;
    FilterController controller(service);
    controller.activate();
    service.calls.clear();
    service.stopError = QStringLiteral("Interactive authentication required.");
    controller.deactivate();
    EXPECT_EQ(controller.status(), QStringLiteral("Failed: Interactive authentication required."));
    EXPECT_EQ(service.calls, (std::vector<std::string>{"checkApproval", "stop"}));
    EXPECT_TRUE(controller.isActive());

    // An activation after the failed removal is reported as one.
    service.stopError.reset();
    controller.activate();
    EXPECT_EQ(controller.status(), QStringLiteral("Network filter enabled"));
}

TEST(FilterController, ARemovalAskedForDuringAnActivationRunsAfterIt) {
    FakeFilterService service;
    service.hold = true;
    Recorded recorded;
    auto controller = controllerOver(service, recorded);
    controller->activate();
    service.releaseOne(); // the approval check; enabling is under way
    controller->deactivate();
    service.releaseAll();
    // Stopped and disabled last: the activation could not start the service
    // again behind the removal's back.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"checkApproval", "enable", "read", "start", "checkApproval",
                                                       "stop", "disable"}));
    EXPECT_EQ(recorded.statuses,
              (QStringList{QStringLiteral("Requesting activation…"), QStringLiteral("Requesting removal…"),
                           QStringLiteral("Filter service enabled"), QStringLiteral("Network filter enabled"),
                           QStringLiteral("Filter service removed")}));
    EXPECT_FALSE(controller->isActive());
}

TEST(FilterController, AnswersAfterTheControllerIsGoneAreDropped) {
    FakeFilterService service;
    service.hold = true;
    auto controller = std::make_unique<FilterController>(service);
    controller->activate();
    controller.reset();
    service.releaseAll();
    EXPECT_EQ(service.calls, std::vector<std::string>{"checkApproval"});
}

} // namespace
} // namespace tervanquil
