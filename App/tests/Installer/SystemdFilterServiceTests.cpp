/*
 * Drives SystemdFilterService through FilterController against a fake systemd manager and polkit
 * authority registered on a private D-Bus bus. It checks both the statuses the controller reports
 * and the exact calls the fake receives. Machine owns the bus, the fake, a temporary
 * installed-daemon file, and the service and controller built on their own "installer" connection;
 * start() must succeed before any request. FakeSystem answers each method from its public settings
 * and records each method name in order. The last test swaps in a fake that never answers, and a
 * bus that cannot be reached, to show that every request ends within the service's timeouts.
 */
#include "TervanquilApp/Installer/FilterController.hpp"
#include "TervanquilApp/Installer/SystemdFilterService.hpp"
#include "Widgets/PrivateBus.hpp"

#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// polkit's answer as it goes over the bus, (bba{ss}).
struct AuthorisationResult {
    bool authorised = false;
    bool challenge = false;
    QMap<QString, QString> details;
};

// Writes the three fields as one D-Bus structure in the (bba{ss}) order; the reading operator
// below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const AuthorisationResult& result) {
    argument.beginStructure();
    argument << result.authorised << result.challenge << result.details;
    argument.endStructure();
    return argument;
}

// Reads the structure back field by field in the order the writing operator put them.
const QDBusArgument& operator>>(const QDBusArgument& argument, AuthorisationResult& result) {
    argument.beginStructure();
    argument >> result.authorised >> result.challenge >> result.details;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets QVariant::fromValue wrap the struct in authorise(); qDBusRegisterMetaType in
// Machine::start() adds the D-Bus marshalling on top.
Q_DECLARE_METATYPE(AuthorisationResult)

namespace tervanquil {
namespace {

using testing::PrivateBus;

// systemd's manager and polkit's authority as far as the installer uses
// them: answers from the settings below, every call recorded.
class FakeSystem final : public QDBusVirtualObject {
public:
    // Method names in arrival order. Subscribe is never recorded, and CheckAuthorization is
    // recorded as "approved?" for a check that may not prompt or "approve?" for one that may, so
    // tests can compare whole sequences.
    QStringList calls;
    // Checked before any other answer, so a listed method gets an AccessDenied error carrying the
    // message and changes no state.
    QMap<QString, QString> failing; // method -> error message
    // Sent as the result in JobRemoved; only "done" moves activeState, so "failed" leaves the unit
    // as it was.
    QString jobResult = QStringLiteral("done");
    QString loadState = QStringLiteral("loaded");
    QString activeState = QStringLiteral("inactive");
    // These three are what every GetAll returns, and the job and unit-file methods below update
    // them.
    QString unitFileState = QStringLiteral("disabled");
    // Returned by every Get. 0 predates the daemon file written in start(); the largest quint64 is
    // later than it.
    quint64 startedAt = 0;
    // authorisedAlready answers checks without the interactive flag, approvedAtPrompt those with
    // it.
    bool authorisedAlready = true;
    bool approvedAtPrompt = true;
    // Cleared for good the first time a systemd Manager call arrives without the
    // interactive-authorisation flag; polkit and Properties calls are not checked.
    bool everyCallAllowedInteraction = true;
    // Off: a job is taken, and its end never announced.
    bool announcesJobEnds = true;

    QString introspect(const QString&) const override { return {}; }

    // Returns the result of sending the answer, so a failed send reports the message as unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString method = message.member();
        // Answered but not recorded, so the expected call lists in the tests never include it.
        if (method == QStringLiteral("Subscribe")) return connection.send(message.createReply());
        if (method == QStringLiteral("CheckAuthorization")) return authorise(message, connection);
        calls << method;
        if (message.interface() == QStringLiteral("org.freedesktop.systemd1.Manager") &&
            !message.isInteractiveAuthorizationAllowed()) {
            everyCallAllowedInteraction = false;
        }
        // Comes after the flag check and the recording, so a failing call still appears in calls.
        if (failing.contains(method)) {
            return connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), failing[method]));
        }
        // Always the same unit path, which is also the path announce() uses for PropertiesChanged.
        if (method == QStringLiteral("LoadUnit")) {
            return connection.send(
                message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/unit/x")))));
        }
        if (method == QStringLiteral("GetAll")) {
            return connection.send(message.createReply(QVariantMap{{QStringLiteral("LoadState"), loadState},
                                                                   {QStringLiteral("ActiveState"), activeState},
                                                                   {QStringLiteral("UnitFileState"), unitFileState}}));
        }
        // The property name is not looked at: any Get answers with startedAt.
        if (method == QStringLiteral("Get")) {
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(startedAt))));
        }
        // LoadUnit has already returned above, so this branch takes StartUnit, RestartUnit,
        // StopUnit and any other name ending in Unit.
        if (method.endsWith(QStringLiteral("Unit"))) { // StartUnit, RestartUnit, StopUnit
            if (jobResult == QStringLiteral("done"))
                activeState = method == QStringLiteral("StopUnit") ? QStringLiteral("inactive") : QStringLiteral("active");
            // Job numbers start at 1 for each fake and are never reused.
            const QDBusObjectPath job(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++jobs_));
            // The reply goes out before JobRemoved, so the service learns the job's path before
            // the signal that ends it.
            connection.send(message.createReply(QVariant::fromValue(job)));
            if (!announcesJobEnds) return true;
            auto removed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/systemd1"),
                                                      QStringLiteral("org.freedesktop.systemd1.Manager"),
                                                      QStringLiteral("JobRemoved"));
            // JobRemoved's arguments: job id, job path, the unit name taken from the call's first
            // argument, and the result.
            removed << uint(jobs_) << QVariant::fromValue(job) << message.arguments().value(0).toString() << jobResult;
            return connection.send(removed);
        }
        if (method == QStringLiteral("EnableUnitFiles")) unitFileState = QStringLiteral("enabled");
        if (method == QStringLiteral("DisableUnitFiles")) unitFileState = QStringLiteral("disabled");
        // Enable and disable only flip unitFileState; Reload and any unknown method get an empty
        // reply.
        return connection.send(message.createReply()); // EnableUnitFiles, DisableUnitFiles, Reload
    }

private:
    // Bit 0 of the fourth argument, polkit's flags, marks a check that may show a prompt; the
    // answer is picked from the matching setting, and challenge is set whenever the answer is no.
    bool authorise(const QDBusMessage& message, const QDBusConnection& connection) {
        const bool interactive = message.arguments().value(3).toUInt() & 1;
        calls << (interactive ? QStringLiteral("approve?") : QStringLiteral("approved?"));
        AuthorisationResult result;
        result.authorised = interactive ? approvedAtPrompt : authorisedAlready;
        result.challenge = !result.authorised;
        return connection.send(message.createReply(QVariant::fromValue(result)));
    }
    // Counts jobs handed out, giving each reply its path and each JobRemoved its id.
    int jobs_ = 0;
};

struct Machine {
    // Tears down controller then service explicitly, then unregisters the fake from both
    // connections. This all happens before any member is destroyed, so nothing can reach system
    // after it is gone.
    ~Machine() {
        // Nothing may reach the fake once it is gone.
        controller.reset();
        service.reset();
        for (const auto& [connection, path] : registered) QDBusConnection(connection).unregisterObject(path);
    }

    // Declared first so it is destroyed last, after every connection made on it is done with.
    PrivateBus bus;
    std::vector<std::pair<QString, QString>> registered;
    // One object serves both the systemd and the polkit names, so calls to both land in one calls
    // list.
    FakeSystem system;
    QTemporaryDir directory;
    std::unique_ptr<SystemdFilterService> service;
    std::unique_ptr<FilterController> controller;
    QStringList statuses;
    // Taken from Setup's default; a test may lower it before start(), which copies it into the
    // service's Setup.
    int jobTimeoutMs = SystemdFilterService::Setup{}.jobTimeoutMs;

    // Returns false when there is no private bus, when either fake cannot take its path or name,
    // or when the daemon file cannot be created.
    bool start() {
        if (!bus.available()) return false;
        // Both types must be registered before any polkit reply is marshalled or read.
        qDBusRegisterMetaType<AuthorisationResult>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        for (const auto& [connection, name, path] :
             {std::tuple{QStringLiteral("fake-systemd"), QStringLiteral("org.freedesktop.systemd1"),
                         QStringLiteral("/org/freedesktop/systemd1")},
              std::tuple{QStringLiteral("fake-polkit"), QStringLiteral("org.freedesktop.PolicyKit1"),
                         QStringLiteral("/org/freedesktop/PolicyKit1/Authority")}}) {
            QDBusConnection side = bus.connect(connection);
            // SubPath lets the one registration answer for child paths too, such as the unit and
            // job paths under /org/freedesktop/systemd1.
            if (!side.registerVirtualObject(path, &system, QDBusConnection::SubPath) || !side.registerService(name)) {
                return false;
            }
            registered.emplace_back(connection, path);
        }
        // The installed daemon: written now, so a daemon started at 0 is older.
        QFile daemon(directory.filePath(QStringLiteral("tervanquil-filter")));
        // Opening for writing creates the empty file whose time stamp marks the install.
        if (!daemon.open(QIODevice::WriteOnly)) return false;
        SystemdFilterService::Setup setup;
        setup.daemonPath = daemon.fileName();
        setup.systemdRunning = [] { return true; };
        setup.jobTimeoutMs = jobTimeoutMs;
        // The service gets its own connection, so its calls go over the bus to the fakes'
        // well-known names like any other client's.
        service = std::make_unique<SystemdFilterService>(bus.connect(QStringLiteral("installer")), setup);
        controller = std::make_unique<FilterController>(*service);
        // Every status the controller emits is kept, in order, for run() and the tests to check.
        QObject::connect(controller.get(), &FilterController::statusChanged,
                         [this](const QString& status) { statuses << status; });
        return true;
    }

    // What systemd sends when the unit changes under everybody: a stop by
    // systemctl, a failure, an enable elsewhere.
    void announce(const QVariantMap& changed) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/systemd1/unit/x"),
                                                 QStringLiteral("org.freedesktop.DBus.Properties"),
                                                 QStringLiteral("PropertiesChanged"));
        // PropertiesChanged's arguments: the interface, the changed values, and an empty list of
        // invalidated names.
        signal << QStringLiteral("org.freedesktop.systemd1.Unit") << changed << QStringList();
        QDBusConnection(QStringLiteral("fake-systemd")).send(signal);
    }
    void announceUnitFiles() {
        // UnitFilesChanged carries no arguments, so the service must read the unit anew to see
        // what changed.
        QDBusConnection(QStringLiteral("fake-systemd"))
            .send(QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/systemd1"),
                                             QStringLiteral("org.freedesktop.systemd1.Manager"),
                                             QStringLiteral("UnitFilesChanged")));
    }

    // Runs the request until it reports its last status.
    void run(void (FilterController::*request)(), int statusCount) {
        // Cleared first so that statusCount counts only this request's statuses.
        statuses.clear();
        (controller.get()->*request)();
        // Waits up to 10 s; on a timeout the statuses seen so far are printed joined by "|".
        EXPECT_TRUE(QTest::qWaitFor([&] { return statuses.size() >= statusCount; }, 10000)) << statuses.join(u'|').toStdString();
    }
};

// Skips when no private bus can be had, otherwise requires start() to succeed. Inside a loop
// either outcome ends the whole test, not just the one case.
#define START_OR_SKIP(machine)                                                                             \
    if (!(machine).bus.available()) GTEST_SKIP() << "dbus-run-session is missing (Debian package dbus): " \
                                                    "no private bus for a fake systemd";                  \
    ASSERT_TRUE((machine).start())

// The statuses the controller is expected to report along an activation.
const QString requesting = QStringLiteral("Requesting activation…");
const QString approval = QStringLiteral("Waiting for approval in the administrator password prompt");
const QString enabled = QStringLiteral("Filter service enabled");
const QString filterOn = QStringLiteral("Network filter enabled");
const QString runningNow = QStringLiteral("Installed and running");

TEST(SystemdFilterService, ActivationEnablesReloadsAndStartsTheUnit) {
    Machine machine;
    START_OR_SKIP(machine);
    machine.run(&FilterController::activate, 4);
    EXPECT_EQ(machine.statuses, (QStringList{requesting, enabled, filterOn, runningNow}));
    // One check without a prompt, the enable, Reload, a read of the unit, the start, and a second
    // read that ends by asking for the start time.
    EXPECT_EQ(machine.system.calls, (QStringList{QStringLiteral("approved?"), QStringLiteral("EnableUnitFiles"),
                                                 QStringLiteral("Reload"), QStringLiteral("LoadUnit"),
                                                 QStringLiteral("GetAll"), QStringLiteral("StartUnit"),
                                                 QStringLiteral("LoadUnit"), QStringLiteral("GetAll"),
                                                 QStringLiteral("Get")}));
    EXPECT_TRUE(machine.controller->isActive());
    // Every systemd call was sent with interactive authorisation allowed.
    EXPECT_TRUE(machine.system.everyCallAllowedInteraction);
}

TEST(SystemdFilterService, ARunningDaemonOlderThanTheInstalledOneIsRestarted) {
    Machine machine;
    START_OR_SKIP(machine);
    machine.system.activeState = QStringLiteral("active");
    machine.run(&FilterController::activate, 4);
    EXPECT_EQ(machine.statuses, (QStringList{requesting, enabled, filterOn, runningNow}));
    // Entries 0–3 are approved?, EnableUnitFiles, Reload and LoadUnit. Entries 4–6 are the read
    // that finds the unit active, the Get of its start time, and then a restart, because startedAt
    // 0 is older than the daemon file.
    EXPECT_EQ(machine.system.calls.mid(4, 3), (QStringList{QStringLiteral("GetAll"), QStringLiteral("Get"),
                                                           QStringLiteral("RestartUnit")}));

    machine.system.calls.clear();
    // The unit now started after the file was written, so the second activation starts it rather
    // than restarting it.
    machine.system.startedAt = std::numeric_limits<quint64>::max(); // started after the install
    machine.run(&FilterController::activate, 4);
    EXPECT_TRUE(machine.system.calls.contains(QStringLiteral("StartUnit")));
    EXPECT_FALSE(machine.system.calls.contains(QStringLiteral("RestartUnit")));
}

TEST(SystemdFilterService, ApprovalAndFailureSequences) {
    struct Case {
        const char* name;
        bool authorisedAlready, approvedAtPrompt;
        QString failingMethod;
        QString jobResult;
        QStringList statuses;
    };
    // Each case lists every status through the last one, so its size is also the count run() waits
    // for.
    const Case cases[] = {
        {"approved at the prompt", false, true, {}, QStringLiteral("done"),
         {requesting, approval, enabled, filterOn, runningNow}},
        {"refused at the prompt", false, false, {}, QStringLiteral("done"),
         {requesting, approval, QStringLiteral("Failed: an administrator did not approve the change")}},
        {"unit file missing", true, true, QStringLiteral("EnableUnitFiles"), QStringLiteral("done"),
         {requesting, QStringLiteral("Failed: denied by the fake")}},
        {"unit unreadable", true, true, QStringLiteral("LoadUnit"), QStringLiteral("done"),
         {requesting, enabled, QStringLiteral("Load failed: denied by the fake")}},
        {"service does not come up", true, true, {}, QStringLiteral("failed"),
         {requesting, enabled, QStringLiteral("Start failed: the filter service's job ended with \"failed\"")}},
    };
    for (const auto& c : cases) {
        // A fresh fake and service for each case, so no settings or calls carry over.
        Machine machine;
        START_OR_SKIP(machine);
        machine.system.authorisedAlready = c.authorisedAlready;
        machine.system.approvedAtPrompt = c.approvedAtPrompt;
        if (!c.failingMethod.isEmpty()) machine.system.failing[c.failingMethod] = QStringLiteral("denied by the fake");
        machine.system.jobResult = c.jobResult;
        // Waiting for exactly the expected number of statuses makes a missing or extra status show
        // up as a mismatch.
        machine.run(&FilterController::activate, c.statuses.size());
        EXPECT_EQ(machine.statuses, c.statuses) << c.name;
    }
}

// A start whose end systemd never reports (a lost signal, a job stuck
// behind another) fails after the limit instead of showing progress for
// ever, and the next request is not held up behind it.
TEST(SystemdFilterService, AJobWhoseEndIsNeverReportedFailsAfterItsLimit) {
    Machine machine;
    // Set before START_OR_SKIP because start() copies it into the service's Setup.
    machine.jobTimeoutMs = 300;
    START_OR_SKIP(machine);
    // Jobs are still handed out, but JobRemoved never follows, so only the job timeout can end a
    // request.
    machine.system.announcesJobEnds = false;
    // True once any status is the given prefix followed by the timeout message.
    const auto failed = [&](const char* prefix) {
        return machine.statuses.contains(QString::fromUtf8(prefix) +
                                         QStringLiteral("systemd did not say in time how the filter service's job "
                                                        "ended"));
    };
    machine.statuses.clear();
    machine.controller->activate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return failed("Start failed: "); }, 10000)) << machine.statuses.join(u'|').toStdString();
    machine.statuses.clear();
    // A second request sent right after the first failed; if it were queued behind the lost job it
    // would never reach StopUnit.
    machine.controller->deactivate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return failed("Failed: "); }, 10000))
        << machine.statuses.join(u'|').toStdString();
    EXPECT_TRUE(machine.system.calls.contains(QStringLiteral("StopUnit")));
}

TEST(SystemdFilterService, RemovalStopsThenDisables) {
    Machine machine;
    START_OR_SKIP(machine);
    // An enabled unit, so the removal has something to disable.
    machine.system.unitFileState = QStringLiteral("enabled");
    machine.run(&FilterController::deactivate, 3);
    EXPECT_EQ(machine.statuses, (QStringList{QStringLiteral("Requesting removal…"), QStringLiteral("Filter service removed"),
                                             QStringLiteral("Installed, not enabled")}));
    // The stop comes before disabling the unit file, followed by Reload and a read of the
    // resulting state.
    EXPECT_EQ(machine.system.calls, (QStringList{QStringLiteral("approved?"), QStringLiteral("StopUnit"),
                                                 QStringLiteral("DisableUnitFiles"), QStringLiteral("Reload"),
                                                 QStringLiteral("LoadUnit"), QStringLiteral("GetAll")}));
}

TEST(SystemdFilterService, AnInstalledButStoppedServiceIsNotCalledNotInstalled) {
    struct Case {
        QString load, active, file;
        QString shown;
    };
    // A unit systemd knows but has stopped, and one it cannot find, with an empty unit-file state.
    const Case cases[] = {
        {"loaded", "inactive", "enabled", QStringLiteral("Installed and enabled, not running")},
        {"not-found", "inactive", "", QStringLiteral("Not installed")},
    };
    for (const auto& c : cases) {
        Machine machine;
        START_OR_SKIP(machine);
        machine.system.loadState = c.load;
        machine.system.activeState = c.active;
        machine.system.unitFileState = c.file;
        machine.controller->refresh();
        // Waits for exactly the two read calls, with the status matching as well.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return machine.system.calls.size() == 2 && machine.controller->status() == c.shown; }, 10000))
            << machine.controller->status().toStdString();
        // Only read: nothing was asked of an administrator, nothing changed.
        EXPECT_EQ(machine.system.calls, (QStringList{QStringLiteral("LoadUnit"), QStringLiteral("GetAll")}));
    }
}

// The bar follows the unit after the start-up read, without a request:
// stopped by systemctl, failed, disabled elsewhere.
TEST(SystemdFilterService, TheStatusFollowsTheUnitWhenItChangesLater) {
    Machine machine;
    START_OR_SKIP(machine);
    machine.system.activeState = QStringLiteral("active");
    machine.system.unitFileState = QStringLiteral("enabled");
    // A start time later than the installed file, so the running unit reads as current.
    machine.system.startedAt = std::numeric_limits<quint64>::max();
    machine.controller->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return machine.controller->status() == runningNow; }, 10000))
        << machine.controller->status().toStdString();

    struct Step {
        const char* name;
        QString activeState, unitFileState;
        bool unitFiles; // announced as changed unit files, not as the unit's properties
        QString shown;
    };
    const Step steps[] = {
        {"stopped by systemctl", "inactive", "enabled", false, "Installed and enabled, not running"},
        {"disabled elsewhere", "inactive", "disabled", true, "Installed, not enabled"},
        {"started again", "active", "disabled", false, runningNow},
        {"failed", "failed", "disabled", false, "Installed, stopped after a failure"},
    };
    // The fake's fields are set before the signal, so a read that the signal triggers sees the new
    // state.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        machine.system.activeState = step.activeState;
        machine.system.unitFileState = step.unitFileState;
        if (step.unitFiles) machine.announceUnitFiles();
        else machine.announce({{QStringLiteral("ActiveState"), step.activeState}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return machine.controller->status() == step.shown; }, 10000))
            << machine.controller->status().toStdString();
    }
    // Only read: nobody was asked for approval, nothing was changed.
    EXPECT_FALSE(machine.system.calls.contains(QStringLiteral("approved?")));
    EXPECT_FALSE(machine.system.calls.contains(QStringLiteral("StopUnit")));
}

// systemd and polkit that take every call and never answer one.
class SilentSystem final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    // Claims each message without replying, so every call waits until its own timeout runs out.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

// On a machine without systemd, without a system bus, or with a systemd
// that never answers, the window's filter line says what is so: every
// request ends within its limit and none waits behind one that never will.
TEST(SystemdFilterService, WithoutSystemdOrAnAnswerNoRequestWaitsForEver) {
    const QString noSystemd = QStringLiteral(
        "systemd is not running on this computer, so the filter service cannot be switched through it. As root (for "
        "example with sudo), start the filter with /usr/sbin/tervanquil-filter.");
    PrivateBus bus;
    SilentSystem silent;
    const bool silentBus = bus.available() && [&] {
        QDBusConnection side = bus.connect(QStringLiteral("silent-systemd"));
        // One registration at /org/freedesktop with SubPath covers both the systemd1 and the
        // PolicyKit1 paths, and one connection takes both names.
        return side.registerVirtualObject(QStringLiteral("/org/freedesktop"), &silent, QDBusConnection::SubPath) &&
               side.registerService(QStringLiteral("org.freedesktop.systemd1")) &&
               side.registerService(QStringLiteral("org.freedesktop.PolicyKit1"));
    }();
    struct Case {
        const char* name;
        bool systemdRunning;
        bool silent; // on the private bus whose systemd never answers, else on no bus at all
        QString afterRefresh;
        QString afterActivate;
    };
    const Case cases[] = {
        {"no systemd", false, false, noSystemd, noSystemd},
        {"systemd said to run, but no system bus", true, false,
         QStringLiteral("State unknown: the system bus cannot be reached"),
         QStringLiteral("Failed: the system bus cannot be reached")},
        {"a systemd that never answers", true, true, QStringLiteral("State unknown: "), QStringLiteral("Failed: ")},
    };
    // Records that the silent case was left out, so the test can be marked skipped at the end
    // without stopping the other cases.
    bool silentCaseSkipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.silent && !silentBus) {
            silentCaseSkipped = true;
            continue;
        }
        SystemdFilterService::Setup setup;
        setup.daemonPath = QStringLiteral("/usr/sbin/tervanquil-filter");
        setup.systemdRunning = [&c] { return c.systemdRunning; };
        // Short limits keep each case well inside the 10 s waits below: 200 ms for a call, 400 ms
        // for the approval.
        setup.callTimeoutMs = 200;
        setup.approvalTimeoutMs = 400;
        // Each case gets its own connection name derived from its text, for example
        // "installer-no-systemd".
        const QString name = QStringLiteral("installer-") + QString::fromUtf8(c.name).replace(u' ', u'-');
        // Non-silent cases use a connection to a socket that does not exist, so the service never
        // gets a working bus.
        SystemdFilterService service(c.silent ? bus.connect(name)
                                              : QDBusConnection::connectToBus(
                                                    QStringLiteral("unix:path=/nonexistent/system_bus_socket"), name),
                                     setup);
        FilterController controller(service);
        // At start the state is read; an unreadable one is unknown.
        controller.refresh();
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller.status().startsWith(c.afterRefresh); }, 10000))
            << controller.status().toStdString();
        // "Install or Update" right after: it does not queue behind the read
        // for ever, and ends with what is wrong.
        controller.activate();
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller.status().startsWith(c.afterActivate); }, 10000))
            << controller.status().toStdString();
        // Releases the named connection so its name is not kept past this case.
        if (!c.silent) QDBusConnection::disconnectFromBus(name);
    }
    // UnregisterTree also removes the sub-paths served under /org/freedesktop.
    QDBusConnection(QStringLiteral("silent-systemd")).unregisterObject(QStringLiteral("/org/freedesktop"),
                                                                       QDBusConnection::UnregisterTree);
    // Skipping after the loop leaves the other cases' results standing.
    if (silentCaseSkipped)
        GTEST_SKIP() << "Skipped in part: the case of a systemd that never answers needs a private bus "
                        "(dbus-run-session, Debian package dbus)";
}

} // namespace
} // namespace tervanquil
