#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "TervanquilCore/Model/ApplicationRules.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QSortFilterProxyModel;
class QTableView;
class QToolButton;

namespace tervanquil {

class AppCatalog;
class ApplicationsTableModel;
class FilterModel;
class UIRequests;

// The Applications section: every program the catalogue knows, with its
// tallies and its whole-app setting, and the actions that give one or
// several programs a setting. Every action computes its rule change against
// the filter model's current rules and hands it to the model; the view keeps
// no rules of its own.
class ApplicationsView : public QWidget {
    Q_OBJECT
public:
    enum Column { application, developer, lastConnection, hits, denied, setting, notes, columnCount };

    struct Options {
        // The clock for "Allow for 1 Hour" and the relative dates.
        std::function<Date()> now;
        // The rule "Allow All System Programs" adds (the first standard
        // preset's); by default the platform-programs rule the filter seeds.
        std::function<Rule()> platformProgramsRule;
        // Where the report button leaves its request; the shared one when null.
        UIRequests* requests = nullptr;
    };

    ApplicationsView(FilterModel& model, AppCatalog& catalog, Options options, QWidget* parent = nullptr);
    ApplicationsView(FilterModel& model, AppCatalog& catalog, QWidget* parent = nullptr);
    ~ApplicationsView() override;

    QTableView* table() const { return table_; }
    // The table's rows in display order (after search, the toggle and sort).
    std::vector<std::string> shownIds() const;

    // Selected identifiers; those hidden by the search or the toggle count.
    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> ids);
    // The catalogue's entries whose identifiers are selected, in catalogue
    // order.
    std::vector<KnownApp> selectedApps() const;
    // What a right-click on the row of `id` acts on: the selection when the
    // row is part of it, else that row alone.
    std::vector<KnownApp> appsForClickOn(const std::string& id) const;

    // The content of the Actions menu and the context menu for these
    // programs; nothing for none.
    void fillActions(QMenu& menu, const std::vector<KnownApp>& apps);

    // The row's setting picker chose `choice`.
    void choose(const KnownApp& app, AppSetting choice);

private:
    void rebuild();
    void restoreSelection();
    void selectionEdited();
    void showContextMenu(const QPoint& position);
    void set(const std::vector<KnownApp>& apps, Verdict verdict, RuleDuration duration);
    void clear(const std::vector<KnownApp>& apps);
    void setDeveloper(const std::vector<KnownApp>& apps, Verdict verdict);
    std::vector<KnownApp> appsWithIds(const std::set<std::string>& ids) const;

    FilterModel& model_;
    AppCatalog& catalog_;
    Options options_;
    std::set<std::string> selection_;
    bool restoring_ = false;

    QLineEdit* search_;
    QCheckBox* showsPlatform_;
    QToolButton* actions_;
    QMenu* actionsMenu_;
    QTableView* table_;
    QLabel* empty_;
    ApplicationsTableModel* rows_;
    QSortFilterProxyModel* sorted_;
};

} // namespace tervanquil
