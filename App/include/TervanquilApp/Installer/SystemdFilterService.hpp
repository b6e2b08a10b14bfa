#pragma once

#include <functional>

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include "TervanquilApp/Installer/FilterService.hpp"

class QDBusMessage;

namespace tervanquil {

// The filter service through systemd's manager and polkit's authority on
// the system bus. Every systemd call allows interactive authorisation, so
// polkit asks an administrator where the desktop has an agent.
class SystemdFilterService final : public QObject, public FilterService {
    Q_OBJECT
public:
    struct Setup {
        QString unit = QStringLiteral("tervanquil-filter.service");
        // The installed daemon: a newer file than the running process means
        // the package was upgraded under it.
        QString daemonPath = QStringLiteral(TERVANQUIL_INSTALLED_FILTER);
        // The polkit action that stands for every change of the service.
        QString action = QStringLiteral("com.kestrelmoor.tervanquil.manage-filter");
        // How long a question that asks nobody (a read, a check) waits for
        // systemd or polkit, and one that may wait for an administrator to
        // type a password; how long a started job waits for systemd to say
        // how it ended. Nothing waits without a limit: a bus whose systemd
        // never answers must not hold every later request behind it.
        int callTimeoutMs = 25 * 1000;
        int approvalTimeoutMs = 5 * 60 * 1000;
        int jobTimeoutMs = 5 * 60 * 1000;
        // Whether systemd is this computer's init (sd_booted's test).
        std::function<bool()> systemdRunning = defaultSystemdRunning;
    };
    static bool defaultSystemdRunning();

    SystemdFilterService(QDBusConnection bus, Setup setup, QObject* parent = nullptr);

    void checkApproval(std::function<void(bool needsApproval)> done) override;
    void requestApproval(Done done) override;
    void enableUnit(Done done) override;
    void disableUnit(Done done) override;
    void readUnit(std::function<void(std::optional<QString> error, UnitState state)> done) override;
    void startUnit(bool restart, Done done) override;
    void stopUnit(Done done) override;
    void followUnit(std::function<void()> changed) override;
    std::optional<QString> unavailable() const override;

private Q_SLOTS:
    void jobRemoved(const QDBusMessage& signal);
    void unitChanged(const QDBusMessage& signal);

private:
    // `mayAsk`: polkit may ask an administrator on the way, so the call
    // waits as long as approval may take.
    void callManager(const QString& method, const QList<QVariant>& arguments, bool mayAsk,
                     std::function<void(const QDBusMessage& reply)> done);
    void checkAuthorisation(bool interactive, std::function<void(std::optional<QString> error, bool authorised,
                                                                 bool challenge)> done);
    void runJob(const QString& method, Done done);
    void reload(Done done);

    QDBusConnection bus_;
    Setup setup_;
    // systemd's jobs by object path, until their JobRemoved arrives; a
    // result that arrives first waits here for its job.
    QHash<QString, Done> jobs_;
    QHash<QString, QString> endedJobs_;
    std::function<void()> unitChanged_;
    // The unit's object path whose property changes are followed, once
    // systemd named it.
    QString followedPath_;
    // The unit's states as last read: a change signal that repeats them (as
    // loading a unit that is not installed does, at every read) is no change.
    QString readLoadState_;
    QString readActiveState_;
};

} // namespace tervanquil
