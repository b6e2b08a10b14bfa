#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QString>

#include "TervanquilApp/Widgets/MessageDialogs.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/ISODate.hpp"

class QAction;
class QActionGroup;
class QMenu;
class QWidget;

namespace tervanquil {

class FilterModel;

// The mode choices, for any menu (the tray menu and the mode picker): one
// group of checkable items with the check at the mode of the filter's last
// status, and "Allow Everything for" with a few minutes. Changes go only
// through FilterModel::setMode; the check follows the next status.
class ModeItems : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;

    // The offered minutes of a timed "Allow Everything".
    static const std::vector<int>& minutes();
    static QString title(FilterMode::Kind kind);
    // The kinds in menu order.
    static const std::vector<FilterMode::Kind>& kinds();
    // The kind the filter's last status names; Monitor Only without one.
    static FilterMode::Kind currentKind(const FilterModel& model);
    // What Block Everything asks before it is sent.
    static Confirmation blockConfirmation();

    // `parentWindow` gives the window the confirmation belongs to.
    ModeItems(FilterModel& model, MessageDialogs& dialogs, std::function<QWidget*()> parentWindow,
              Clock now = nullptr, QObject* parent = nullptr);

    // Adds the items to `menu`; may be called for several menus.
    void addTo(QMenu* menu);
    // The action of a kind in the menus filled last, for tests and menus.
    QAction* action(FilterMode::Kind kind) const;

    void select(FilterMode::Kind kind);
    void allowFor(int minutes);

private:
    void follow();

    FilterModel& model_;
    MessageDialogs& dialogs_;
    std::function<QWidget*()> parentWindow_;
    Clock now_;
    std::vector<QActionGroup*> groups_;
};

} // namespace tervanquil
