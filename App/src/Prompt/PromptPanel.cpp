#include "TervanquilApp/Prompt/PromptPanel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMessageBox>
#include <QMoveEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

#include <xcb/xcb.h>

#include "TervanquilApp/Prompt/PromptViews.hpp"

namespace tervanquil {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
}

// Puts the window on every workspace of an X11 window manager: the property
// before it is mapped, the request to the manager once it is. Nothing on
// other platforms.
void joinEveryWorkspace(QWidget& window) {
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE) return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const std::uint32_t every = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &every);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = desktop;
        message.data.data32[0] = every;
        message.data.data32[1] = 2; // from a pager-like source: the manager obeys
        xcb_send_event(connection, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(connection);
}

} // namespace

PromptPanel::PromptPanel(PromptCenter& center)
    // A titled utility panel the user can drag by its title, without close,
    // minimise or maximise buttons: answering is the only way to close it.
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("promptPanel"));
    setWindowTitle(QStringLiteral("Connections Waiting"));
    // Comes up above the program the user works in without taking its focus;
    // a click into the panel still gives it the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    content_ = new PromptListView(center, this);
    layout->addWidget(content_);
    setGeometry(0, 0, panelWidth, 260);
    refit();
    place();
    // An alert that opens while the panel shows comes up with the focus.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { keepAlertsAbove(); });
}

void PromptPanel::keepAlertsAbove() {
    // Before the window manager took the panel on, an alert could not be
    // given to it.
    if (!isVisible() || !windowHandle() || !windowHandle()->isExposed()) return;
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto panel = static_cast<xcb_window_t>(winId());
    // An alert closed since is shown anew by its own window.
    alerts_.removeIf([](const QPointer<QWidget>& alert) { return !alert || !alert->isVisible(); });
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Only a message box: a sheet or a file dialog given to the panel
        // would cover the question with the window it belongs to, as long
        // as the user works in it.
        if (window == this || !window->isVisible() || !window->isModal() || !qobject_cast<QMessageBox*>(window) ||
            alerts_.contains(window))
            continue;
        // The panel is in the window manager's layer above ordinary windows;
        // an alert raised on its own stays below it, but one that belongs
        // to it is kept above it, in its layer.
        const auto alert = static_cast<xcb_window_t>(window->winId());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, alert, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32,
                            1, &panel);
        alerts_.append(window);
        window->raise();
    }
    xcb_flush(connection);
}

bool PromptPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        keepAlertsAbove();
        // The manager's frame is known once it shows the panel: its title
        // bar goes on the screen too.
        frame_ = windowHandle()->frameMargins();
        const QPoint whole = onScreen(geometry().topLeft());
        if (whole != geometry().topLeft()) setGeometry(QRect(whole, size()));
        managed_ = true;
    }
    return QWidget::eventFilter(watched, event);
}

void PromptPanel::releaseAlerts() {
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    for (const QPointer<QWidget>& window : std::exchange(alerts_, {})) {
        if (!connection || !window || !window->windowHandle()) continue;
        const auto alert = static_cast<xcb_window_t>(window->winId());
        const QWindow* owner = window->windowHandle()->transientParent();
        if (owner) {
            const auto parent = static_cast<xcb_window_t>(owner->winId());
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, alert, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                                32, 1, &parent);
        } else {
            xcb_delete_property(connection, alert, XCB_ATOM_WM_TRANSIENT_FOR);
        }
    }
    if (connection) xcb_flush(connection);
}

void PromptPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) managed_ = false;
    releaseAlerts();
}

// On X11 the content lands there and the manager's title bar above it, in
// the margin.
QPoint PromptPanel::corner() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return geometry().topLeft();
    const QRect area = screen->availableGeometry();
    return QPoint(area.x() + area.width() - panelWidth - margin, area.y() + margin);
}

QPoint PromptPanel::onScreen(QPoint content) const {
    const QRect frame = QRect(content, size()).marginsAdded(frame_);
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return content;
    const QRect area = screen->availableGeometry();
    const int x = std::max(area.left(), std::min(frame.left(), area.left() + area.width() - frame.width()));
    const int y = std::max(area.top(), std::min(frame.top(), area.top() + area.height() - frame.height()));
    return QPoint(x + frame_.left(), y + frame_.top());
}

// Set anew each time, before the window is mapped: what a window manager
// leaves of a withdrawn window's place (the frame's corner, or 0,0) is no
// place to show it again.
void PromptPanel::place() {
    setGeometry(QRect(onScreen(chosen_.value_or(corner())), size()));
}

void PromptPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Only where the user drags it while it shows counts, not what becomes
    // of its window once hidden.
    if (managed_ && isVisible() && windowHandle() && windowHandle()->isExposed()) chosen_ = geometry().topLeft();
}


void PromptPanel::refit() {
    QLayout* content = layout();
    if (!content) return;
    content->activate();
    const int height = content->hasHeightForWidth() ? content->totalHeightForWidth(panelWidth)
                                                    : content->totalSizeHint().height();
    if (height <= 0) return;
    // The top edge stays; the panel grows and shrinks downward. A fixed
    // size also tells the window manager there is nothing to maximise.
    setFixedSize(panelWidth, height);
}

void PromptPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The manager forgets the workspace of a window it withdrew, so every
    // showing asks again.
    if (!event->spontaneous()) {
        joinEveryWorkspace(*this);
        place();
    }
    if (windowHandle()) windowHandle()->installEventFilter(this);
}

// A window manager may draw close and minimise buttons whatever the panel
// asks for (openbox always does): a question hidden by them would time out
// unseen, so answering stays the only way to put the panel away.
void PromptPanel::closeEvent(QCloseEvent* event) {
    if (event->spontaneous())
        event->ignore();
    else
        QWidget::closeEvent(event);
}

void PromptPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) setWindowState(windowState() & ~Qt::WindowMinimized);
        });
    }
}

void PromptPanel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        content_->answerShown(Verdict::allow);
        return;
    case Qt::Key_Escape:
        content_->answerShown(Verdict::deny);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace tervanquil
