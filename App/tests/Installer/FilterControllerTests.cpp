/*
 * Tests FilterController over FakeFilterService, which records each call by name and answers with
 * the approval or error set in its fields, changing its UnitState on success. Activation checks
 * approval, requests it if needed, then enables, reads, starts and reads again; removal checks
 * approval, stops, disables and reads. The emitted statuses and the call list are compared in
 * full, so their order is part of what is tested. With hold set, answers queue until released,
 * which lets tests overlap requests or destroy the controller before its answers arrive.
 */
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
    // A set error is passed to the matching callback as a failure; an empty one means success.
    std::optional<QString> approvalError, enableError, disableError, readError, startError, stopError;
    UnitState unit;
    bool hold = false;
    std::vector<std::string> calls;

    // Runs the oldest held answer; the queue must not be empty.
    void releaseOne() {
        auto next = std::move(held_.front());
        // Popped before the answer runs, because running it can make the controller's next call,
        // which queues another answer.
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
    // The unit's state follows the changes that succeed, as systemd's does.
    void enableUnit(Done done) override {
        answer("enable", [this, done] {
            if (!enableError) unit.unitFileState = QStringLiteral("enabled");
            done(enableError);
        });
    }
    void disableUnit(Done done) override {
        answer("disable", [this, done] {
            if (!disableError) unit.unitFileState = QStringLiteral("disabled");
            done(disableError);
        });
    }
    // Hands over the unit as it stands, so earlier successful enables, starts and stops show up in
    // it.
    void readUnit(std::function<void(std::optional<QString>, UnitState)> done) override {
        answer("read", [this, done] { done(readError, unit); });
    }
    // Start and restart are recorded under different names, which the restart test reads; both set
    // the unit active on success.
    void startUnit(bool restart, Done done) override {
        answer(restart ? "restart" : "start", [this, done] {
            if (!startError) unit.activeState = QStringLiteral("active");
            done(startError);
        });
    }
    void stopUnit(Done done) override {
        answer("stop", [this, done] {
            if (!stopError) unit.activeState = QStringLiteral("inactive");
            done(stopError);
        });
    }

private:
    // The call is recorded at once, even when held, so the list shows what was asked before any
    // answer came.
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

// Everything the controller reported: each emitted status and how many times onActive ran.
struct Recorded {
    QStringList statuses;
    int onActiveRuns = 0;
};

// The lambdas keep a reference to recorded, which must outlive the controller.
std::unique_ptr<FilterController> controllerOver(FakeFilterService& service, Recorded& recorded) {
    auto controller = std::make_unique<FilterController>(service);
    QObject::connect(controller.get(), &FilterController::statusChanged,
                     [&recorded](const QString& status) { recorded.statuses << status; });
    controller->onActive = [&recorded] { ++recorded.onActiveRuns; };
    return controller;
}

const QString approval = QStringLiteral("Waiting for approval in the administrator password prompt");
const QString runningNow = QStringLiteral("Installed and running");

TEST(FilterController, StartsNotInstalledWithoutAskingTheSystem) {
    FakeFilterService service;
    // The constructor makes no call to the service, so the status stays at its default until
    // refresh or a request.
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
    // Each case sets one failure point; statuses and calls stop right after the failing step. The
    // prefix depends on the step: Failed for approval or enabling, Load failed for reading, Start
    // failed for starting. onActive runs once only when the sequence ends running.
    const Case cases[] = {
        {"approved already", false, {}, {}, {}, {}, {requesting, enabled, filterOn, runningNow},
         {"checkApproval", "enable", "read", "start", "read"}, true},
        {"approved at the prompt", true, {}, {}, {}, {}, {requesting, approval, enabled, filterOn, runningNow},
         {"checkApproval", "requestApproval", "enable", "read", "start", "read"}, true},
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
        // A fresh service and controller per case, so no state carries over between cases.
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
        bool running;
        bool runningBuildIsOutdated;
        const char* expected;
    };
    const Case cases[] = {
        {false, false, "start"},
        {true, false, "start"},
        {true, true, "restart"},
    };
    for (const auto& c : cases) {
        FakeFilterService service;
        service.unit.running = c.running;
        service.unit.runningBuildIsOutdated = c.runningBuildIsOutdated;
        FilterController controller(service);
        controller.activate();
        // The start call is second to last, before the final read. A running daemon that is not
        // outdated still gets a plain start; only runningBuildIsOutdated leads to a restart.
        EXPECT_EQ(service.calls.at(service.calls.size() - 2), c.expected)
            << c.running << c.runningBuildIsOutdated;
        EXPECT_EQ(controller.status(), runningNow);
    }
}

TEST(FilterController, RemovalStopsBeforeDisablingAndEndsInactive) {
    FakeFilterService service;
    Recorded recorded;
    auto controller = controllerOver(service, recorded);
    controller->activate();
    ASSERT_TRUE(controller->isActive());
    // Clears what the activation recorded and requires approval, so the removal shows the approval
    // status.
    recorded.statuses.clear();
    service.calls.clear();
    service.needsApproval = true;

    controller->deactivate();
    EXPECT_EQ(recorded.statuses,
              (QStringList{QStringLiteral("Requesting removal…"), approval, QStringLiteral("Filter service removed"),
                           QStringLiteral("Installed, not enabled")}));
    // Stop comes before disable, and the final read gives the not-enabled status.
    EXPECT_EQ(service.calls,
              (std::vector<std::string>{"checkApproval", "requestApproval", "stop", "disable", "read"}));
    EXPECT_FALSE(controller->isActive());
    // Still the single run from the activation; removal does not call onActive.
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
    // The stop failure ends the removal before disable, so isActive keeps its value and the error
    // text becomes the status.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"checkApproval", "stop"}));
    EXPECT_TRUE(controller.isActive());

    // An activation after the failed removal is reported as one.
    service.stopError.reset();
    QStringList statuses;
    QObject::connect(&controller, &FilterController::statusChanged, [&](const QString& s) { statuses << s; });
    controller.activate();
    // Checked with contains, only for the enabling step being announced again.
    EXPECT_TRUE(statuses.contains(QStringLiteral("Network filter enabled")));
    EXPECT_EQ(controller.status(), runningNow);
}

TEST(FilterController, ARemovalAskedForDuringAnActivationRunsAfterIt) {
    FakeFilterService service;
    service.hold = true;
    Recorded recorded;
    auto controller = controllerOver(service, recorded);
    controller->activate();
    service.releaseOne(); // the approval check; enabling is under way
    controller->deactivate();
    // Released in order, the removal's calls begin only after the activation's last read, so the
    // removal was queued behind the running activation.
    service.releaseAll();
    // Stopped and disabled last: the activation could not start the service
    // again behind the removal's back.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"checkApproval", "enable", "read", "start", "read",
                                                       "checkApproval", "stop", "disable", "read"}));
    // Requesting removal is announced at once, before the activation's remaining statuses.
    EXPECT_EQ(recorded.statuses,
              (QStringList{QStringLiteral("Requesting activation…"), QStringLiteral("Requesting removal…"),
                           QStringLiteral("Filter service enabled"), QStringLiteral("Network filter enabled"),
                           runningNow, QStringLiteral("Filter service removed"),
                           QStringLiteral("Installed, not enabled")}));
    EXPECT_FALSE(controller->isActive());
}

TEST(FilterController, TheStatusAtStartUpIsWhatSystemdKnowsOfTheUnit) {
    struct Case {
        QString load, active, file;
        const char* shown;
    };
    const Case cases[] = {
        {"not-found", "inactive", "", "Not installed"},
        {"loaded", "inactive", "enabled", "Installed and enabled, not running"},
        {"loaded", "inactive", "disabled", "Installed, not enabled"},
        {"loaded", "failed", "enabled", "Installed, stopped after a failure"},
        {"loaded", "activating", "enabled", "Starting…"},
        {"loaded", "active", "enabled", "Installed and running"},
    };
    for (const auto& c : cases) {
        FakeFilterService service;
        service.unit.loadState = c.load;
        service.unit.activeState = c.active;
        service.unit.unitFileState = c.file;
        FilterController controller(service);
        controller.refresh();
        EXPECT_EQ(controller.status(), QString::fromUtf8(c.shown)) << c.shown;
        // Each unit state maps to one status, found with a single read.
        EXPECT_EQ(service.calls, std::vector<std::string>{"read"});
    }
    // A state that cannot be read is unknown, not "Not installed"; a
    // failure's text stays until the next request.
    FakeFilterService service;
    service.readError = QStringLiteral("no system bus");
    FilterController controller(service);
    controller.refresh();
    EXPECT_EQ(controller.status(), QStringLiteral("State unknown: no system bus"));
    service.readError.reset();
    service.startError = QStringLiteral("the filter service's job ended with \"failed\"");
    // The earlier steps succeed, and the start failure replaces the unknown status.
    controller.activate();
    EXPECT_EQ(controller.status(), QStringLiteral("Start failed: the filter service's job ended with \"failed\""));
}

TEST(FilterController, AnswersAfterTheControllerIsGoneAreDropped) {
    FakeFilterService service;
    service.hold = true;
    auto controller = std::make_unique<FilterController>(service);
    controller->activate();
    // Only the approval check was asked before the controller was destroyed. Releasing it runs its
    // callback, which must not go on to enable, so the call list stays at one.
    controller.reset();
    service.releaseAll();
    EXPECT_EQ(service.calls, std::vector<std::string>{"checkApproval"});
}

} // namespace
} // namespace tervanquil
