#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "TervanquilCore/Engine/FilterStatus.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tervanquil {

class FilterModel;
class ModeItems;

// "12 rules" or "12 rules, 2 waiting": the rule set in one line, the same
// plural for every count.
QString ruleSummary(const FilterStatus& status);

// The tray icon's menu: a status line (and, while the filter will not ask
// this user, a line that says so and why), the mode items, and the entries that
// open the windows, ask for a report, reveal the administrator files, open
// the settings and quit. No entry is ever disabled (the status line is text,
// not an action). It holds no state: each entry reads the model when chosen.
class TrayMenu : public QObject {
    Q_OBJECT
public:
    // What the entries do beyond reading the model; the application fills
    // them with its window registry and its own quit.
    struct Actions {
        std::function<void(const QString& id)> openWindow; // also "settings"
        std::function<void()> revealAdminFiles;
        std::function<void()> quit;
    };

    TrayMenu(FilterModel& model, ModeItems& modeItems, Actions actions, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_; }

    // "Network filter not running" unless the filter answered and a status
    // is known.
    static QString statusLine(const FilterModel& model);

    void showMain();
    void createReport();
    void openSettings();
    void showAbout();

private:
    void follow();

    FilterModel& model_;
    Actions actions_;
    QMenu* menu_;
    QAction* status_;
    QAction* promptsRefused_;
};

} // namespace tervanquil
