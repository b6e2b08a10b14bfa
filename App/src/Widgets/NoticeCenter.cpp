/*
 * Shows blocked-connection notices as desktop notifications over D-Bus, one call at a time. While
 * a call is pending, a new notice replaces any waiting one, so from a burst only the first and the
 * latest are sent. Each reply's id is kept and passed as the replace id of the next call. A
 * missing bus or an error reply is logged once, and dropped is emitted every time.
 */
#include "TervanquilApp/Widgets/NoticeCenter.hpp"

#include "OrvCore/Log.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>


namespace tervanquil {

namespace {
constexpr const char* logCategory = "notices";
}

NoticeCenter& NoticeCenter::shared() {
    // Created once and never deleted, so it stays valid for every caller until the process exits.
    static NoticeCenter* center = new NoticeCenter(QDBusConnection::sessionBus(), orv::Log::shared());
    return *center;
}

NoticeCenter::NoticeCenter(QDBusConnection bus, orv::Log& log, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), log_(log) {}

QString NoticeCenter::title() { return QStringLiteral("Network access is restricted"); }

QString NoticeCenter::plainBody(const BlockNotice& notice) {
    QString text = QString::fromStdString(notice.message) + QLatin1Char('\n') + shownText(notice.appName) +
                   QStringLiteral(" could not connect to ") + shownText(notice.destination) + QLatin1Char('.');
    // With 3 suppressed, the text ends " 3 more connections were blocked."; zero or less adds
    // nothing.
    if (notice.suppressed > 0) {
        text += QLatin1Char(' ') + QString::number(notice.suppressed) + QStringLiteral(" more connections were blocked.");
    }
    return text;
}

QString NoticeCenter::body(const BlockNotice& notice) {
    // The common notification servers read the body as a subset of HTML:
    // an ampersand or angle bracket in a program name or host must be a
    // character there, never a tag.
    return plainBody(notice).toHtmlEscaped();
}

void NoticeCenter::show(const BlockNotice& notice) {
    if (inFlight_) {
        waiting_ = notice;
        return;
    }
    send(notice);
}

void NoticeCenter::send(const BlockNotice& notice) {
    if (!bus_.isConnected()) {
        unavailable(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The arguments in order are: app name, id to replace, icon, summary, body, actions, hints,
    // and a timeout of -1, which leaves the expiry to the server.
    call << QStringLiteral("Tervanquil") << lastId_ << QString() << title() << body(notice) << QStringList()
         << QVariantMap() << qint32(-1);
    // Set before the call goes out, so a show during the wait only stores its notice.
    inFlight_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // deleteLater, not delete, because the watcher is still emitting this signal.
        w->deleteLater();
        inFlight_ = false;
        QDBusPendingReply<quint32> reply = *w;
        if (reply.isError()) {
            unavailable(reply.error().name() + QStringLiteral(": ") + reply.error().message());
        } else {
            lastId_ = reply.value();
            Q_EMIT delivered(lastId_);
        }
        // The waiting notice is moved out and the slot emptied before sending, so a notice
        // arriving during the new call can take the slot.
        if (waiting_) {
            BlockNotice next = std::move(*waiting_);
            waiting_.reset();
            send(next);
        }
    });
}

void NoticeCenter::unavailable(const QString& why) {
    if (!loggedUnavailable_) {
        loggedUnavailable_ = true;
        // The error comes from whatever program holds the service's name.
        log_.log(orv::LogLevel::notice, logCategory,
                 "block notices cannot be shown, no notification service: " + auditEscaped(why.toStdString()));
    }
    Q_EMIT dropped();
}

} // namespace tervanquil
