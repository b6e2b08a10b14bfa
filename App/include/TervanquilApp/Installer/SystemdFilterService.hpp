#pragma once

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
    };

    SystemdFilterService(QDBusConnection bus, Setup setup, QObject* parent = nullptr);

    void checkApproval(std::function<void(bool needsApproval)> done) override;
    void requestApproval(Done done) override;
    void enableUnit(Done done) override;
    void disableUnit(Done done) override;
    void readUnit(std::function<void(std::optional<QString> error, UnitState state)> done) override;
    void startUnit(bool restart, Done done) override;
    void stopUnit(Done done) override;
    void followUnit(std::function<void()> changed) override;

private Q_SLOTS:
    void jobRemoved(const QDBusMessage& signal);
    void unitChanged(const QDBusMessage& signal);

private:
    void callManager(const QString& method, const QList<QVariant>& arguments,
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
