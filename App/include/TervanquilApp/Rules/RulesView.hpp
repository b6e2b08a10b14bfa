#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "TervanquilCore/Model/Rule.hpp"

class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QAction;

namespace tervanquil {

class FilterModel;
class RulesTableModel;
class UIRequests;
namespace RuleFiles {
class Dialogs;
}

// The Rules section: every rule the filter holds, whatever its origin, and
// the place to add, edit, flip, remove, export and import rules, add the
// standard presets, open the preview and ask for a report. Every change goes
// through the filter model. Managed rules can be selected but never reach an
// edit, a flip, a removal or an export of the selection.
class RulesView : public QWidget {
    Q_OBJECT
public:
    // What other parts of the application provide.
    struct Hooks {
        // The rule editor as a sheet on `parent`; nothing for a new rule.
        std::function<void(QWidget* parent, std::optional<Rule> rule)> openEditor;
        // The rule preview sheet on `parent`.
        std::function<void(QWidget* parent)> openPreview;
    };
    struct Options {
        // "--open-preview" was among the launch arguments.
        bool openPreview = false;
        // Null: the application's file dialogs and messages.
        std::shared_ptr<RuleFiles::Dialogs> dialogs;
        // Null: the shared holder.
        UIRequests* requests = nullptr;
    };

    RulesView(FilterModel& model, Hooks hooks, Options options, QWidget* parent = nullptr);
    ~RulesView() override;

    // The selected rules that are not managed, in the filter's list order.
    std::vector<Rule> selectedUser() const;
    // The items for the rows with these ids (see contextRules).
    void fillContextMenu(QMenu& menu, const std::vector<UUID>& ids);
    // Opens the editor for the first of these rows that is not managed.
    void activate(const std::vector<UUID>& ids);

    // The text under the table: what stays allowed whatever the user's rules.
    static QString builtInText();

    QTableView* table() const { return table_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::vector<Rule> nonManaged(const std::vector<UUID>& ids) const;
    std::vector<UUID> selectedIDs() const;
    void removeAll(const std::vector<Rule>& rules);
    void flip(const Rule& rule);
    void exportRules();
    void importRules();
    void updateControls();
    void placeVerdictLabels();
    void showContextMenu(const QPoint& position);
    QMenu* standardRulesMenu();

    FilterModel& model_;
    Hooks hooks_;
    Options options_;
    RulesTableModel* rows_;
    QTableView* table_;
    QLabel* count_;
    QLabel* empty_;
    QPushButton* remove_;
    QAction* export_;
};

} // namespace tervanquil
