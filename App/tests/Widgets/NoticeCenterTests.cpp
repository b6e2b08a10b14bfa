/*
 * Tests NoticeCenter in two parts. The static text builders title, plainBody and body, the last of
 * which escapes markup, are checked with no bus at all. Its D-Bus behaviour is checked against
 * FakeNotifications on a private session bus. Desktop sets up the fake service on one bus
 * connection and the centre on another, with a CollectingSink counting the log events. The tests
 * cover three things: each notice naming the previous id, notices made during a pending call
 * collapsing to the newest, and notices dropped and logged once when there is no service or no
 * bus.
 */
#include "TervanquilApp/Widgets/NoticeCenter.hpp"

#include "OrvCore/Log.hpp"
#include "Widgets/PrivateBus.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>


namespace tervanquil {

// What the fake service was asked to show.
struct NotifyCall {
    QString appName;
    // 0 asks for a new notification; any other value names the one to replace.
    quint32 replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    qint32 timeout = 0;
};

// A notification service as the freedesktop notification protocol defines it:
// every Notify answers an id, the replaced one when replaces_id names one.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::vector<NotifyCall> calls;

public Q_SLOTS:
    quint32 Notify(const QString& appName, quint32 replacesId, const QString& icon, const QString& summary,
                   const QString& body, const QStringList& actions, const QVariantMap& hints, qint32 timeout) {
        calls.push_back({appName, replacesId, icon, summary, body, actions, hints, timeout});
        // Fresh ids count up from nextId_. With the fake, the first new notice gets 41, and a call
        // naming 41 gets 41 back.
        return replacesId != 0 ? replacesId : nextId_++;
    }

private:
    // Nonzero, so no returned id can be confused with 0, which as replacesId means a new
    // notification.
    quint32 nextId_ = 41;
};

namespace {

BlockNotice notice(std::string message, std::string app, std::string destination, std::int64_t suppressed) {
    return {std::move(message), std::move(app), std::move(destination), suppressed};
}

struct CollectingSink : orv::LogSink {
    // Guards events, since a sink's write may come from any thread that logs.
    std::mutex lock;
    std::vector<orv::LogEvent> events;
    void write(const orv::LogEvent& event) override {
        std::lock_guard guard(lock);
        events.push_back(event);
    }
    size_t count() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

using testing::PrivateBus;

// Expands to a bare if, so it must stand as a whole statement. GTEST_SKIP returns from the test
// body when the bus could not be started.
#define REQUIRE_PRIVATE_BUS(bus)                                                                     \
    if (!(bus).available()) GTEST_SKIP() << "dbus-run-session is missing (Debian package dbus): "    \
                                            "no private session bus for the notification tests"

// The fake service on one connection, the centre on another.
struct Desktop {
    // Declared first, so it is destroyed last. Its destructor disconnects the named connections
    // only after the centre, log and service are gone.
    PrivateBus bus;
    FakeNotifications service;
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    orv::Log log;
    std::unique_ptr<NoticeCenter> center;

    bool start(bool withService) {
        if (!bus.available()) return false;
        // Added before the centre is built, so anything logged from its construction is counted
        // too.
        log.addSink(sink);
        if (withService) {
            QDBusConnection serviceSide = bus.connect(QStringLiteral("fake-notifications"));
            // Both the object path and the service name must be taken, or the centre's calls would
            // have no owner to reach. Either failure makes start() return false.
            if (!serviceSide.registerObject(NoticeCenter::path, &service, QDBusConnection::ExportAllSlots) ||
                !serviceSide.registerService(NoticeCenter::service)) {
                return false;
            }
        }
        // A connection of its own, so the centre's calls travel over the bus like those of a
        // separate client.
        center = std::make_unique<NoticeCenter>(bus.connect(QStringLiteral("application")), log);
        return true;
    }
};

} // namespace

TEST(NoticeCenterText, BodyIsTheMessageThenTheBlockedConnection) {
    const struct {
        BlockNotice notice;
        QString body;
    } cases[] = {
        {notice("Ask IT.", "Safari", "example.com", 0), "Ask IT.\nSafari could not connect to example.com."},
        // The same wording for every count, one included.
        {notice("Ask IT.", "curl", "10.0.0.1", 1),
         "Ask IT.\ncurl could not connect to 10.0.0.1. 1 more connections were blocked."},
        {notice("M", "A", "D", 3), "M\nA could not connect to D. 3 more connections were blocked."},
        {notice("", "A", "unknown", 0), "\nA could not connect to unknown."},
    };
    // With no &, < or > in the input, the escaped and plain bodies must match exactly. An empty
    // message still keeps its newline before the connection line.
    for (const auto& c : cases) {
        EXPECT_EQ(NoticeCenter::plainBody(c.notice), c.body);
        EXPECT_EQ(NoticeCenter::body(c.notice), c.body) << "nothing to escape";
    }
    EXPECT_EQ(NoticeCenter::title(), "Network access is restricted");
}

TEST(NoticeCenterText, MarkupInNamesIsEscapedSoItShowsLiterally) {
    const BlockNotice n = notice("Policy <b>strict</b>", "a&b <i>tool</i>", "<img src=x>.example", 0);
    // Only &, < and > change, so "src=x" and the dot stay as written.
    EXPECT_EQ(NoticeCenter::body(n), "Policy &lt;b&gt;strict&lt;/b&gt;\na&amp;b &lt;i&gt;tool&lt;/i&gt; could not "
                                     "connect to &lt;img src=x&gt;.example.");
}

TEST(NoticeCenter, EachNoticeReplacesThePreviousOneOnTheService) {
    Desktop desktop;
    REQUIRE_PRIVATE_BUS(desktop.bus);
    ASSERT_TRUE(desktop.start(true));
    std::vector<quint32> ids;
    QObject::connect(desktop.center.get(), &NoticeCenter::delivered, [&](quint32 id) { ids.push_back(id); });

    desktop.center->show(notice("Ask IT.", "curl <dev>", "a&b.example", 0));
    // Waiting for the first id before the second show lets the second call carry it.
    ASSERT_TRUE(processUntil([&] { return ids.size() == 1; }));
    desktop.center->show(notice("Ask IT.", "curl", "b.example", 2));
    ASSERT_TRUE(processUntil([&] { return ids.size() == 2; }));

    const auto& calls = desktop.service.calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].replacesId, 0u);
    // With the fake, ids[0] is 41, so the second call must name 41.
    EXPECT_EQ(calls[1].replacesId, ids[0]) << "the second notice names the first one's id";
    EXPECT_EQ(calls[0].appName, "Tervanquil");
    EXPECT_EQ(calls[0].summary, "Network access is restricted");
    EXPECT_EQ(calls[0].body, "Ask IT.\ncurl &lt;dev&gt; could not connect to a&amp;b.example.");
    EXPECT_EQ(calls[1].body, "Ask IT.\ncurl could not connect to b.example. 2 more connections were blocked.");
    EXPECT_TRUE(calls[0].actions.isEmpty());
    EXPECT_TRUE(calls[0].hints.isEmpty()) << "no sound, category or other extras";
    EXPECT_EQ(calls[0].timeout, -1);
    // A delivered notice logs nothing.
    EXPECT_EQ(desktop.sink->count(), 0u);
}

TEST(NoticeCenter, NoticesDuringACallWaitAndOnlyTheNewestFollows) {
    Desktop desktop;
    REQUIRE_PRIVATE_BUS(desktop.bus);
    ASSERT_TRUE(desktop.start(true));
    std::vector<quint32> ids;
    QObject::connect(desktop.center.get(), &NoticeCenter::delivered, [&](quint32 id) { ids.push_back(id); });

    // No event is processed in between: the first call is still on its way.
    desktop.center->show(notice("M", "one", "d", 0));
    // These shows come while the first call is still pending, so only one call should follow it,
    // and that call should carry "three".
    desktop.center->show(notice("M", "two", "d", 1));
    desktop.center->show(notice("M", "three", "d", 2));
    // Two deliveries are expected: the first call and the newest waiting notice.
    ASSERT_TRUE(processUntil([&] { return ids.size() == 2; }));
    // A later notice as a barrier: a stray call would arrive before it.
    desktop.center->show(notice("M", "four", "d", 0));
    ASSERT_TRUE(processUntil([&] { return ids.size() == 3; }));

    const auto& calls = desktop.service.calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[2].body.startsWith("M\nfour "));
    EXPECT_TRUE(calls[0].body.startsWith("M\none "));
    EXPECT_TRUE(calls[1].body.startsWith("M\nthree ")) << "the superseded notice is never shown";
    // calls[2] is the barrier notice. Its body was checked above to make sure no stray call for
    // "two" came between.
    EXPECT_EQ(calls[1].replacesId, ids[0]) << "it waited for the first id instead of opening a second notification";
}

TEST(NoticeCenter, WithoutAServiceNoticesAreDroppedAndLoggedOnce) {
    Desktop desktop;
    REQUIRE_PRIVATE_BUS(desktop.bus);
    // No service is registered, so every Notify finds no owner on the bus.
    ASSERT_TRUE(desktop.start(false));
    int dropped = 0;
    QObject::connect(desktop.center.get(), &NoticeCenter::dropped, [&] { ++dropped; });

    for (int i = 0; i < 3; ++i) {
        desktop.center->show(notice("M", "A", "D", i));
        // Each drop is waited for in turn, so all three go through the failing path. The sink
        // still holds only one event.
        ASSERT_TRUE(processUntil([&] { return dropped == i + 1; }));
    }
    ASSERT_EQ(desktop.sink->count(), 1u);
    EXPECT_NE(desktop.sink->events[0].message.find("no notification service"), std::string::npos);
}

TEST(NoticeCenter, WithoutASessionBusNoticesAreDroppedAndLoggedOnce) {
    auto sink = std::make_shared<CollectingSink>();
    orv::Log log;
    log.addSink(sink);
    // The path does not exist, so the connection is never connected.
    NoticeCenter center(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                      QStringLiteral("nowhere")),
                        log);
    int dropped = 0;
    QObject::connect(&center, &NoticeCenter::dropped, [&] { ++dropped; });
    center.show(notice("M", "A", "D", 0));
    center.show(notice("M", "A", "D", 1));
    // Checked with no event processing, so both drops must be signalled synchronously from show().
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(sink->count(), 1u);
    // Frees the name "nowhere" in Qt's registry of named connections.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

} // namespace tervanquil

#include "NoticeCenterTests.moc"
