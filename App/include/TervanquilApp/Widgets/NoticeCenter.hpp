#pragma once

#include <cstdint>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "TervanquilCore/Engine/BlockNotice.hpp"

namespace orv {
class Log;
}

namespace tervanquil {

// Turns the filter's block notices into one desktop notification through the
// freedesktop notification service. Each notice replaces the one before it
// (its id goes back as replaces_id), so a burst of denials leaves a single
// notification whose suppressed count tells how many went unannounced.
//
// Used on the GUI thread only. The call to the service is asynchronous: the
// GUI thread never waits on the bus. A notice that comes while the previous
// one is still on its way waits for that one's id, and only the newest such
// notice is sent, so it still replaces rather than piles up.
//
// Without a notification service (none on the bus, or no session bus at all)
// notices are dropped; that is logged once, never per notice.
class NoticeCenter : public QObject {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    // The application's instance, on the session bus, made on first use.
    static NoticeCenter& shared();

    explicit NoticeCenter(QDBusConnection bus, orv::Log& log, QObject* parent = nullptr);

    void show(const BlockNotice& notice);

    // The notification's texts. The body is escaped for the service's markup,
    // so a program name or host with markup characters shows literally.
    static QString title();
    static QString plainBody(const BlockNotice& notice);
    static QString body(const BlockNotice& notice);

Q_SIGNALS:
    // A notice reached the service (its id) or was dropped; for observers
    // such as tests, never needed by the application.
    void delivered(quint32 id);
    void dropped();

private:
    void send(const BlockNotice& notice);
    void unavailable(const QString& why);

    QDBusConnection bus_;
    orv::Log& log_;
    quint32 lastId_ = 0;
    bool inFlight_ = false;
    std::optional<BlockNotice> waiting_;
    bool loggedUnavailable_ = false;
};

} // namespace tervanquil
