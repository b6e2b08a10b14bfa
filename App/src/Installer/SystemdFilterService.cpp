/*
 * Switches the filter's systemd unit over D-Bus: it asks polkit whether a change needs approval,
 * calls the systemd Manager to enable, disable, start or stop the unit, and reads the unit's
 * properties. Every call goes through whenAnswered, which answers once, on this object's thread,
 * within a timeout. Start and stop return a job path whose result arrives separately as a
 * JobRemoved signal; runJob and jobRemoved meet through jobs_ and endedJobs_, whichever comes
 * first. readUnit follows the unit's object and remembers its last read states, so unitChanged
 * passes on only real changes to the callback set by followUnit.
 */
#include "TervanquilApp/Installer/SystemdFilterService.hpp"

#include <unistd.h>

#include <utility>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QTimer>

namespace {

// polkit's subject, (sa{sv}): this connection's bus name, which is what
// systemd asks polkit about when it checks our calls.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

// polkit's answer, (bba{ss}).
struct PolkitResult {
    // authorised means the subject may act now; challenge means it could after authenticating.
    bool authorised = false;
    bool challenge = false;
    QMap<QString, QString> details;
};

// Must match polkit's (sa{sv}) layout field for field, in order.
QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject) {
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject) {
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

// Must match (bba{ss}) field for field, in order.
QDBusArgument& operator<<(QDBusArgument& argument, const PolkitResult& result) {
    argument.beginStructure();
    argument << result.authorised << result.challenge << result.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitResult& result) {
    argument.beginStructure();
    argument >> result.authorised >> result.challenge >> result.details;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets QVariant carry both structs; the constructor's qDBusRegisterMetaType calls tie them to the
// operators above.
Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitResult)

namespace tervanquil {
namespace {

const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
const QString systemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Calls `done` with the reply once, on this thread, within `timeoutMs`. A
// call on a bus that is not connected comes back from Qt as a call that
// never finishes: it is answered with an error here instead.
void whenAnswered(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs, QObject* context,
                  std::function<void(const QDBusMessage&)> done) {
    if (!bus.isConnected()) {
        const QDBusError why = bus.lastError();
        // A zero timer makes done run later from the event loop, as it would for a real reply,
        // rather than inside this call. The bus's last error is appended when it has text.
        QTimer::singleShot(0, context, [done = std::move(done), message, why] {
            done(message.createErrorReply(QDBusError::Disconnected,
                                          QStringLiteral("the system bus cannot be reached") +
                                              (why.message().isEmpty() ? QString() : QStringLiteral(": ") + why.message())));
        });
        return;
    }
    // The watcher is parented to context, so if context goes first, done is never called.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // deleteLater, because the watcher is still emitting when this runs.
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

std::optional<QString> errorOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
    // Falls back to the error's name when it has no message; any non-error reply counts as
    // success.
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

// systemd's job results: "done", or why not ("failed", "timeout",
// "dependency", "canceled"...).
std::optional<QString> jobError(const QString& result) {
    if (result == QStringLiteral("done")) return std::nullopt;
    return QStringLiteral("the filter service's job ended with \"") + result + QStringLiteral("\"");
}

} // namespace

// Checks for the directory systemd creates when it runs as the init system.
bool SystemdFilterService::defaultSystemdRunning() { return ::access("/run/systemd/system", F_OK) == 0; }

std::optional<QString> SystemdFilterService::unavailable() const {
    // With no check set, systemd is taken to be running.
    if (setup_.systemdRunning && !setup_.systemdRunning()) {
        // The command line's words for the same machine.
        return QStringLiteral("systemd is not running on this computer, so the filter service cannot be switched "
                              "through it. As root (for example with sudo), start the filter with ") +
               setup_.daemonPath + QStringLiteral(".");
    }
    return std::nullopt;
}

SystemdFilterService::SystemdFilterService(QDBusConnection bus, Setup setup, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), setup_(std::move(setup)) {
    // Registered before any call, so polkit's arguments and replies can be marshalled.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // The whole message: QtDBus refused to connect a slot taking the
    // signal's four arguments typed.
    bus_.connect(systemdService, systemdPath, managerInterface, QStringLiteral("JobRemoved"), this,
                 SLOT(jobRemoved(QDBusMessage)));
    // Enabling or disabling anywhere (systemctl, another client) changes
    // the unit files.
    bus_.connect(systemdService, systemdPath, managerInterface, QStringLiteral("UnitFilesChanged"), this,
                 SLOT(unitChanged(QDBusMessage)));
    // systemd sends its job and property signals only to subscribers.
    if (bus_.isConnected())
        bus_.asyncCall(QDBusMessage::createMethodCall(systemdService, systemdPath, managerInterface,
                                                      QStringLiteral("Subscribe")),
                       setup_.callTimeoutMs);
}

void SystemdFilterService::checkAuthorisation(
    bool interactive, std::function<void(std::optional<QString> error, bool authorised, bool challenge)> done) {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    // The subject is this connection's unique bus name, the sender systemd reports when it checks
    // a call.
    const PolkitSubject subject{QStringLiteral("system-bus-name"),
                                {{QStringLiteral("name"), bus_.baseService()}}};
    constexpr uint allowUserInteraction = 1;
    // Argument order follows CheckAuthorization(subject, action, details, flags, cancellation id);
    // the cancellation id is left empty. Interactive checks may show a password prompt, so they
    // get the longer approval timeout.
    message << QVariant::fromValue(subject) << setup_.action << QVariant::fromValue(QMap<QString, QString>{})
            << uint(interactive ? allowUserInteraction : 0) << QString();
    whenAnswered(bus_, message, interactive ? setup_.approvalTimeoutMs : setup_.callTimeoutMs, this,
                 [done = std::move(done)](const QDBusMessage& reply) {
        if (auto error = errorOf(reply)) return done(error, false, false);
        PolkitResult result;
        // Checked before reading, so an empty reply is an error rather than a default,
        // unauthorised result.
        if (reply.arguments().isEmpty()) return done(QStringLiteral("polkit gave no answer"), false, false);
        reply.arguments().constFirst().value<QDBusArgument>() >> result;
        done(std::nullopt, result.authorised, result.challenge);
    });
}

void SystemdFilterService::checkApproval(std::function<void(bool needsApproval)> done) {
    checkAuthorisation(false, [done = std::move(done)](std::optional<QString> error, bool authorised, bool) {
        // A failed check counts as needing approval, so the caller goes on to ask interactively.
        done(error || !authorised);
    });
}

void SystemdFilterService::requestApproval(Done done) {
    checkAuthorisation(true, [done = std::move(done)](std::optional<QString> error, bool authorised, bool) {
        if (error) return done(error);
        if (!authorised) return done(QStringLiteral("an administrator did not approve the change"));
        done(std::nullopt);
    });
}

void SystemdFilterService::callManager(const QString& method, const QList<QVariant>& arguments, bool mayAsk,
                                       std::function<void(const QDBusMessage& reply)> done) {
    auto message = QDBusMessage::createMethodCall(systemdService, systemdPath, managerInterface, method);
    message.setArguments(arguments);
    // Every Manager call allows interactive authorisation, so systemd itself may prompt; mayAsk
    // only picks the longer timeout for that.
    message.setInteractiveAuthorizationAllowed(true);
    whenAnswered(bus_, message, mayAsk ? setup_.approvalTimeoutMs : setup_.callTimeoutMs, this, std::move(done));
}

void SystemdFilterService::reload(Done done) {
    callManager(QStringLiteral("Reload"), {}, true,
                [done = std::move(done)](const QDBusMessage& reply) { done(errorOf(reply)); });
}

void SystemdFilterService::enableUnit(Done done) {
    // runtime false makes the enablement persistent; force false does not override conflicting
    // links.
    const bool runtime = false, force = false;
    callManager(QStringLiteral("EnableUnitFiles"), {QStringList{setup_.unit}, runtime, force}, true,
                [this, self = QPointer(this), done = std::move(done)](const QDBusMessage& reply) mutable {
                    if (auto error = errorOf(reply)) return done(error);
                    // systemd reloads so it takes in the changed unit files. If this object is
                    // gone by then, done is never called.
                    if (self) reload(std::move(done));
                });
}

void SystemdFilterService::disableUnit(Done done) {
    const bool runtime = false;
    callManager(QStringLiteral("DisableUnitFiles"), {QStringList{setup_.unit}, runtime}, true,
                [this, self = QPointer(this), done = std::move(done)](const QDBusMessage& reply) mutable {
                    if (auto error = errorOf(reply)) return done(error);
                    if (self) reload(std::move(done));
                });
}

void SystemdFilterService::readUnit(std::function<void(std::optional<QString> error, UnitState state)> done) {
    // Three calls, each waiting for the last: LoadUnit for the unit's object path, GetAll on its
    // Unit interface, and, only for a running unit, the service's main start time. That start time
    // shows whether the daemon file changed after the process started.
    callManager(QStringLiteral("LoadUnit"), {setup_.unit}, false, [this, self = QPointer(this), done = std::move(done)](
                                                              const QDBusMessage& reply) mutable {
        if (auto error = errorOf(reply)) return done(error, {});
        if (!self || reply.arguments().isEmpty()) return done(QStringLiteral("systemd gave no unit"), {});
        const QString unitPath = reply.arguments().constFirst().value<QDBusObjectPath>().path();
        if (unitPath != followedPath_) {
            // The unit's ActiveState and SubState come as property changes
            // on its own object: a service stopped by systemctl, or one that
            // failed, shows at once.
            if (!followedPath_.isEmpty()) {
                bus_.disconnect(systemdService, followedPath_, propertiesInterface,
                                QStringLiteral("PropertiesChanged"), this, SLOT(unitChanged(QDBusMessage)));
            }
            followedPath_ = unitPath;
            bus_.connect(systemdService, followedPath_, propertiesInterface, QStringLiteral("PropertiesChanged"),
                         this, SLOT(unitChanged(QDBusMessage)));
        }
        auto get = QDBusMessage::createMethodCall(systemdService, unitPath, propertiesInterface,
                                                  QStringLiteral("GetAll"));
        get << QStringLiteral("org.freedesktop.systemd1.Unit");
        whenAnswered(bus_, get, setup_.callTimeoutMs, this, [this, self, unitPath, done = std::move(done)](const QDBusMessage& unit) mutable {
            if (auto error = errorOf(unit)) return done(error, {});
            if (!self || unit.arguments().isEmpty()) return done(QStringLiteral("systemd gave no unit state"), {});
            const auto unitProperties = qdbus_cast<QVariantMap>(unit.arguments().constFirst());
            UnitState state;
            state.loadState = unitProperties.value(QStringLiteral("LoadState")).toString();
            state.activeState = unitProperties.value(QStringLiteral("ActiveState")).toString();
            state.unitFileState = unitProperties.value(QStringLiteral("UnitFileState")).toString();
            // Remembered so unitChanged can skip property signals that only repeat what was last
            // read.
            readLoadState_ = state.loadState;
            readActiveState_ = state.activeState;
            state.running = state.activeState == QStringLiteral("active") ||
                            state.activeState == QStringLiteral("reloading");
            if (!state.running) return done(std::nullopt, state);
            auto started = QDBusMessage::createMethodCall(systemdService, unitPath, propertiesInterface,
                                                          QStringLiteral("Get"));
            started << QStringLiteral("org.freedesktop.systemd1.Service") << QStringLiteral("ExecMainStartTimestamp");
            whenAnswered(bus_, started, setup_.callTimeoutMs, this, [this, self, state, done = std::move(done)](const QDBusMessage& time) mutable {
                if (auto error = errorOf(time)) return done(error, {});
                if (!self || time.arguments().isEmpty()) return done(QStringLiteral("systemd gave no start time"), {});
                const auto startedMicroseconds =
                    time.arguments().constFirst().value<QDBusVariant>().variant().toULongLong();
                const QFileInfo daemon(setup_.daemonPath);
                const auto installedMicroseconds =
                    daemon.exists() ? daemon.lastModified().toMSecsSinceEpoch() * 1000 : 0;
                state.runningBuildIsOutdated =
                    installedMicroseconds > 0 && quint64(installedMicroseconds) > startedMicroseconds;
                done(std::nullopt, state);
            });
        });
    });
}

void SystemdFilterService::startUnit(bool restart, Done done) {
    // A restart replaces a running process, while a start leaves a running unit as it is.
    runJob(restart ? QStringLiteral("RestartUnit") : QStringLiteral("StartUnit"), std::move(done));
}

void SystemdFilterService::stopUnit(Done done) { runJob(QStringLiteral("StopUnit"), std::move(done)); }

void SystemdFilterService::runJob(const QString& method, Done done) {
    // Mode "replace" lets this job replace a conflicting job already queued for the unit.
    callManager(method, {setup_.unit, QStringLiteral("replace")}, true,
                [this, self = QPointer(this), done = std::move(done)](const QDBusMessage& reply) mutable {
                    if (auto error = errorOf(reply)) return done(error);
                    if (!self || reply.arguments().isEmpty()) return done(QStringLiteral("systemd gave no job"));
                    const QString job = reply.arguments().constFirst().value<QDBusObjectPath>().path();
                    // JobRemoved can arrive before this reply; its result then waits in endedJobs_
                    // and is used at once.
                    if (auto ended = endedJobs_.find(job); ended != endedJobs_.end()) {
                        const QString result = ended.value();
                        endedJobs_.erase(ended);
                        return done(jobError(result));
                    }
                    jobs_.insert(job, std::move(done));
                    // A job whose end systemd never reports is not waited
                    // for beyond the limit.
                    QTimer::singleShot(setup_.jobTimeoutMs, this, [this, job] {
                        // Finds nothing when JobRemoved already answered, so done is called only
                        // once.
                        const auto waiting = jobs_.find(job);
                        if (waiting == jobs_.end()) return;
                        Done late = std::move(waiting.value());
                        jobs_.erase(waiting);
                        late(QStringLiteral("systemd did not say in time how the filter service's job ended"));
                    });
                });
}

// Only one follower is kept; a later call replaces it.
void SystemdFilterService::followUnit(std::function<void()> changed) { unitChanged_ = std::move(changed); }

void SystemdFilterService::unitChanged(const QDBusMessage& signal) {
    if (!unitChanged_) return;
    // UnitFilesChanged always reaches the follower, while PropertiesChanged does so only when it
    // carries an ActiveState or LoadState that differs from what readUnit last read.
    if (signal.member() == QStringLiteral("PropertiesChanged")) {
        // PropertiesChanged(s interface, a{sv} changed, as invalidated)
        const auto arguments = signal.arguments();
        if (arguments.size() < 2) return;
        const auto changed = qdbus_cast<QVariantMap>(arguments.at(1));
        const auto differs = [&](const QString& key, const QString& read) {
            return changed.contains(key) && changed.value(key).toString() != read;
        };
        if (!differs(QStringLiteral("ActiveState"), readActiveState_) &&
            !differs(QStringLiteral("LoadState"), readLoadState_)) {
            return;
        }
    }
    unitChanged_();
}

void SystemdFilterService::jobRemoved(const QDBusMessage& signal) {
    // JobRemoved(u id, o job, s unit, s result)
    const auto arguments = signal.arguments();
    // Signals with fewer arguments are ignored.
    if (arguments.size() < 4) return;
    const QDBusObjectPath job = arguments.at(1).value<QDBusObjectPath>();
    const QString result = arguments.at(3).toString();
    const auto waiting = jobs_.find(job.path());
    if (waiting == jobs_.end()) {
        // Another client's job, or ours whose reply is still on its way
        // (which comes next); the others are forgotten in bulk.
        if (endedJobs_.size() >= 64) endedJobs_.clear();
        endedJobs_.insert(job.path(), result);
        return;
    }
    // Moved out and erased before the call, so the job's timeout later finds nothing to answer.
    Done done = std::move(waiting.value());
    jobs_.erase(waiting);
    done(jobError(result));
}

} // namespace tervanquil
