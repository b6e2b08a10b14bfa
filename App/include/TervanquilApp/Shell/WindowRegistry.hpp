#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include "TervanquilCore/Model/ConnectionRecord.hpp"

class QWidget;

namespace tervanquil {

// The application's windows by identifier ("main", "about", "notice",
// "settings", ...) and the "connection" windows, one per record value. Each
// factory makes its window anew when none is open; opening shows, raises and
// activates it. The composition root registers the factories, so an area
// whose window is not built yet simply has none.
//
// While the managed policy hides the application every ordinary window is
// closed and none opens. Tool windows (the prompt panel) are left alone.
class WindowRegistry : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QWidget*()>;
    using RecordFactory = std::function<QWidget*(const ConnectionRecord&)>;

    static constexpr const char* connectionID = "connection";

    explicit WindowRegistry(QObject* parent = nullptr);
    ~WindowRegistry() override;

    // A later registration replaces an earlier one for the same identifier.
    void registerWindow(const QString& id, Factory make);
    void registerConnectionWindow(RecordFactory make);
    // Whether open(id) can show a window: a record's connection window is
    // opened through openConnection().
    bool isRegistered(const QString& id) const;

    // The window shown, or null when none is registered under `id` or the
    // application is hidden.
    QWidget* open(const QString& id);
    QWidget* openConnection(const ConnectionRecord& record);
    // The open window of `id`, or null.
    QWidget* window(const QString& id) const;

    bool hidden() const { return hidden_; }
    // Hiding closes every open ordinary window of the application.
    void setHidden(bool hidden);

    // Sets the object name and the deletion on close, then shows, raises
    // and activates.
    static void present(QWidget* window, const QString& id);
    // Takes a window off the minimised state, then shows, raises and
    // activates it: every way of showing a window goes through here.
    static void bringBack(QWidget* window);
    // Centres a window about to be shown for the first time on the screen
    // of `near` (the primary screen without one), or over `near` itself
    // when `overNear` and it is shown, whole within the screen's free area
    // where it fits; `shift` moves it from there before it is kept within.
    static void placeOnScreen(QWidget* window, const QWidget* near, bool overNear = false, QPoint shift = {});
    // Visible top-level windows that can be the main window: not tool
    // windows, pop-ups or tooltips.
    static std::vector<QWidget*> ordinaryWindows();

Q_SIGNALS:
    void opened(const QString& id, QWidget* window);

private:
    std::map<QString, Factory> factories_;
    RecordFactory recordFactory_;
    std::map<QString, QPointer<QWidget>> open_;
    struct ConnectionWindow {
        ConnectionRecord record;
        QPointer<QWidget> window;
        // Its step down and right from the middle of the screen.
        int step = 0;
    };
    std::vector<ConnectionWindow> connections_;
    bool hidden_ = false;
};

} // namespace tervanquil
