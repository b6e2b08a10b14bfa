#include "TervanquilApp/Shell/WindowRegistry.hpp"

#include <algorithm>
#include <iterator>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tervanquil {

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {}

WindowRegistry::~WindowRegistry() {
    // The windows are top-level and owned by nobody else.
    for (auto& [id, window] : open_) delete window.data();
    for (auto& connection : connections_) delete connection.window.data();
}

void WindowRegistry::registerWindow(const QString& id, Factory make) { factories_[id] = std::move(make); }

void WindowRegistry::registerConnectionWindow(RecordFactory make) { recordFactory_ = std::move(make); }

bool WindowRegistry::isRegistered(const QString& id) const { return factories_.count(id) > 0; }

QWidget* WindowRegistry::window(const QString& id) const {
    const auto found = open_.find(id);
    return found == open_.end() ? nullptr : found->second.data();
}

QWidget* WindowRegistry::open(const QString& id) {
    if (hidden_) return nullptr;
    if (QWidget* existing = window(id)) {
        present(existing, id);
        return existing;
    }
    const auto factory = factories_.find(id);
    if (factory == factories_.end() || !factory->second) return nullptr;
    QWidget* made = factory->second();
    if (!made) return nullptr;
    open_[id] = made;
    // Left to it, a window manager that fills the free area beside the main
    // window (openbox) put About, Settings and the first-start notice against
    // the screen's edges. Each opens centred on the screen, the main window
    // too, so that the notice, which belongs to it, can stand in front of its
    // middle: where the window manager alone places the main window, that
    // place is not known until after the notice is shown.
    placeOnScreen(made, window(QStringLiteral("main")), id == QStringLiteral("notice"));
    present(made, id);
    Q_EMIT opened(id, made);
    return made;
}

QWidget* WindowRegistry::openConnection(const ConnectionRecord& record) {
    if (hidden_ || !recordFactory_) return nullptr;
    std::erase_if(connections_, [](const ConnectionWindow& open) { return open.window.isNull(); });
    // A record already shown is brought to the front rather than shown twice.
    for (const auto& open : connections_) {
        if (open.record == record) {
            present(open.window, connectionID);
            return open.window;
        }
    }
    QWidget* made = recordFactory_(record);
    if (!made) return nullptr;
    // Left to the window manager, a connection window opened from a list
    // low on the screen ran past its bottom edge. Those opened together lay
    // exactly on top of one another: each further one steps down and right,
    // to the first step no open window holds (after one was closed, a count
    // of the open ones would land on one of them).
    constexpr int step = 28;
    constexpr int steps = 8;
    bool held[steps] = {};
    int shown = 0;
    for (const auto& open : connections_) {
        if (!open.window->isVisible()) continue;
        held[open.step] = true;
        ++shown;
    }
    const auto free = std::find(std::begin(held), std::end(held), false);
    const int taken = free != std::end(held) ? static_cast<int>(free - std::begin(held)) : shown % steps;
    connections_.push_back({record, made, taken});
    placeOnScreen(made, window(QStringLiteral("main")), false, QPoint(step, step) * taken);
    present(made, connectionID);
    Q_EMIT opened(connectionID, made);
    return made;
}

void WindowRegistry::setHidden(bool hidden) {
    hidden_ = hidden;
    if (!hidden) return;
    for (QWidget* window : ordinaryWindows()) window->close();
}

void WindowRegistry::present(QWidget* window, const QString& id) {
    window->setObjectName(id);
    window->setAttribute(Qt::WA_DeleteOnClose);
    bringBack(window);
}

void WindowRegistry::bringBack(QWidget* window) {
    // show() and raise() leave a minimised window iconic, and the window
    // manager is asked to activate a window only once it is on screen: the
    // minimised state is taken off first, which maps it again.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void WindowRegistry::placeOnScreen(QWidget* window, const QWidget* near, bool overNear, QPoint shift) {
    QScreen* screen = near ? near->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    window->ensurePolished();
    if (!window->testAttribute(Qt::WA_Resized)) window->adjustSize();
    // The frame is the window manager's and unknown before the window is
    // mapped: room for a title bar and borders is kept.
    constexpr int frameAllowance = 40;
    const auto frameOf = [](const QWidget* shown) {
        // Not framed yet: the place asked for is the frame's corner.
        if (shown->frameGeometry() != shown->geometry()) return shown->frameGeometry();
        return QRect(shown->pos(), shown->size() + QSize(frameAllowance / 4, frameAllowance));
    };
    QRect frame(QPoint(), window->size() + QSize(frameAllowance / 4, frameAllowance));
    frame.moveCenter((overNear && near && near->isVisible() ? frameOf(near).center() : area.center()) + shift);
    frame.moveLeft(qMax(area.left(), qMin(frame.left(), area.right() + 1 - frame.width())));
    frame.moveTop(qMax(area.top(), qMin(frame.top(), area.bottom() + 1 - frame.height())));
    window->move(frame.topLeft());
}

std::vector<QWidget*> WindowRegistry::ordinaryWindows() {
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        const Qt::WindowType type = widget->windowType();
        if (type == Qt::Window || type == Qt::Dialog) windows.push_back(widget);
    }
    return windows;
}

} // namespace tervanquil
