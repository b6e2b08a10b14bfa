// The application's windows on an X server with a window manager (ctest runs
// it under xvfb-run with openbox), where the manager's own placement and
// frame decide what the user sees: a connection's window, opened from the
// main window, comes up whole on the screen.

#include <chrono>
#include <functional>

#include <QApplication>
#include <QPointer>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "TervanquilApp/Shell/WindowRegistry.hpp"

namespace tervanquil {
namespace {

bool processUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

// The frame is the window manager's, so it is known once the window is
// framed: its title bar above the content.
bool framed(const QWidget& window) {
    return window.isVisible() && window.frameGeometry().top() < window.geometry().top();
}

// A connection's window, as large as the real one.
QWidget* connectionWindow(const ConnectionRecord&) {
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("curl → downloads.example"));
    window->resize(720, 520);
    return window;
}

// A new record's window opened, once the window manager has framed it.
void openFramed(WindowRegistry& windows, QWidget*& window) {
    ConnectionRecord record;
    record.flow.id = UUID::random();
    window = windows.openConnection(record);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(processUntil([&] { return framed(*window); }));
}

TEST(WindowsUnderX11, AConnectionsWindowOpensWhollyWithinTheScreenWhereverTheMainWindowIs) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The main window where the user left it: each corner of the screen.
    const QPoint corners[] = {area.topLeft(), QPoint(area.right() - 980, area.top()),
                              QPoint(area.left(), area.bottom() - 740), QPoint(area.right() - 980, area.bottom() - 740)};
    for (const QPoint corner : corners) {
        SCOPED_TRACE("main window at " + std::to_string(corner.x()) + "," + std::to_string(corner.y()));
        WindowRegistry windows;
        windows.registerWindow(QStringLiteral("main"), [] {
            auto* main = new QWidget;
            main->setWindowTitle(QStringLiteral("Connections — Tervanquil"));
            main->resize(960, 700);
            return main;
        });
        windows.registerConnectionWindow(connectionWindow);
        QWidget* main = windows.open(QStringLiteral("main"));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
        ASSERT_TRUE(processUntil([&] { return framed(*main); }));
        main->windowHandle()->setFramePosition(corner);
        ASSERT_TRUE(processUntil([&] { return main->frameGeometry().topLeft() == corner; }));

        QWidget* window = nullptr;
        ASSERT_NO_FATAL_FAILURE(openFramed(windows, window));
        QTest::qWait(300);
        const QRect frame = window->frameGeometry();
        const std::string shown = std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " +
                                  std::to_string(frame.width()) + "x" + std::to_string(frame.height());
        EXPECT_TRUE(area.contains(frame)) << shown;
        // Placed as About and Settings are, in the middle of the free area:
        // a window whose content grows a little later (the path of the
        // connection, found after it opened) still fits; one put against an
        // edge by the manager ran past it.
        EXPECT_LE((frame.center() - area.center()).manhattanLength(), 30) << shown;
    }
}

// Connection windows opened one after another (several rows opened at once)
// each stand clear of the ones before, not exactly on top of them.
TEST(WindowsUnderX11, ConnectionWindowsOpenedTogetherDoNotHideOneAnother) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    WindowRegistry windows;
    windows.registerConnectionWindow(connectionWindow);
    std::vector<QWidget*> opened;
    for (int count = 0; count < 3; ++count) {
        QWidget* window = nullptr;
        ASSERT_NO_FATAL_FAILURE(openFramed(windows, window));
        opened.push_back(window);
    }
    QTest::qWait(300);
    for (std::size_t later = 0; later < opened.size(); ++later) {
        const QRect frame = opened[later]->frameGeometry();
        EXPECT_TRUE(area.contains(frame));
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const QPoint apart = frame.topLeft() - opened[earlier]->frameGeometry().topLeft();
            EXPECT_GE(std::min(std::abs(apart.x()), std::abs(apart.y())), 20)
                << "window " << later << " lies on window " << earlier;
        }
    }
}

// One of several connection windows closed: the next one opened takes the
// step the closed one left, and lies on none of those still open; it had
// taken the count of the open ones, which one of them already held.
TEST(WindowsUnderX11, AConnectionWindowOpenedAfterAnotherClosedLiesOnNoneStillOpen) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    WindowRegistry windows;
    windows.registerConnectionWindow(connectionWindow);
    std::vector<QPointer<QWidget>> opened;
    for (int count = 0; count < 3; ++count) {
        QWidget* window = nullptr;
        ASSERT_NO_FATAL_FAILURE(openFramed(windows, window));
        opened.emplace_back(window);
    }
    const QPoint leftBehind = opened[1]->frameGeometry().topLeft();
    opened[1]->close();
    ASSERT_TRUE(processUntil([&] { return opened[1].isNull(); }));
    QWidget* later = nullptr;
    ASSERT_NO_FATAL_FAILURE(openFramed(windows, later));
    QTest::qWait(300);
    for (const std::size_t still : {std::size_t(0), std::size_t(2)}) {
        const QPoint apart = later->frameGeometry().topLeft() - opened[still]->frameGeometry().topLeft();
        EXPECT_GE(std::min(std::abs(apart.x()), std::abs(apart.y())), 20) << "the new window lies on window " << still;
    }
    EXPECT_EQ(later->frameGeometry().topLeft(), leftBehind);
}

} // namespace
} // namespace tervanquil

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
