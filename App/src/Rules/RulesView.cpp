/*
 * Builds the rules section. It has a bar with the rule count and actions, a table over a
 * RulesTableModel that follows the FilterModel, a "No rules." label over the empty table, and a
 * footer naming the built-in packages. Every edit goes back to the FilterModel (addMissing,
 * remove, update, restoreDefaults). The changes return through rulesChanged, which both the table
 * model and updateControls receive. Action cells show VerdictLabel widgets placed by
 * placeVerdictLabels, and their selection look is kept in step with the selection model. Managed
 * rules are dropped by nonManaged before any edit, removal or export of a selection. The editor
 * and preview open only through hooks, each of which may be empty.
 */
#include "TervanquilApp/Rules/RulesView.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Rules/RuleFiles.hpp"
#include "TervanquilApp/Rules/RulesTableModel.hpp"
#include "TervanquilApp/Rules/StandardRule.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Lifeline.hpp"

namespace tervanquil {

namespace {

// Draws a widget's text in the palette's placeholder colour.
void secondary(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget.setPalette(palette);
}

// InstantPopup opens the menu on any click, as the button has no action of its own.
QToolButton* menuButton(const QString& title, const char* objectName, QMenu* menu, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setText(title);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

RulesView::RulesView(FilterModel& model, Hooks hooks, Options options, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)), options_(std::move(options)) {
    // Later code dereferences options_.dialogs, so a missing one is replaced by the system
    // dialogs.
    if (!options_.dialogs) options_.dialogs = RuleFiles::systemDialogs();

    // The bar: the count on the left, the actions on the right.
    count_ = new QLabel;
    count_->setObjectName(QStringLiteral("ruleCount"));
    secondary(*count_);
    auto* trailing = new QWidget;
    auto* actions = new QHBoxLayout(trailing);
    actions->setContentsMargins(0, 0, 0, 0);

    auto* add = new QPushButton(QStringLiteral("Add Rule…"), trailing);
    add->setObjectName(QStringLiteral("addRule"));
    connect(add, &QPushButton::clicked, this, [this] {
        // An empty hook makes the button do nothing; nullopt asks for a new rule.
        if (hooks_.openEditor) hooks_.openEditor(this, std::nullopt);
    });
    actions->addWidget(add);

    actions->addWidget(menuButton(QStringLiteral("Standard Rules"), "standardRules", standardRulesMenu(), trailing));

    auto* ruleSets = new QMenu(this);
    ruleSets->setObjectName(QStringLiteral("ruleSetsMenu"));
    // Kept so updateControls can retitle it between "All" and "Selected".
    export_ = ruleSets->addAction(QStringLiteral("Export All Rules…"), this, &RulesView::exportRules);
    export_->setObjectName(QStringLiteral("exportRules"));
    ruleSets->addAction(QStringLiteral("Import Rules…"), this, &RulesView::importRules)
        ->setObjectName(QStringLiteral("importRules"));
    actions->addWidget(menuButton(QStringLiteral("Rule Sets"), "ruleSets", ruleSets, trailing));

    remove_ = new QPushButton(QStringLiteral("Remove"), trailing);
    remove_->setObjectName(QStringLiteral("remove"));
    // The selection is read at click time, and managed rows are dropped by selectedUser.
    connect(remove_, &QPushButton::clicked, this, [this] { removeAll(selectedUser()); });
    actions->addWidget(remove_);

    auto* preview = new QPushButton(QStringLiteral("Preview…"), trailing);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setToolTip(QStringLiteral(
        "Try these rules, or a rule file or profile, on the recorded connections: what would they have done?"));
    connect(preview, &QPushButton::clicked, this, [this] {
        if (hooks_.openPreview) hooks_.openPreview(this);
    });
    actions->addWidget(preview);

    // The lambda reads model_.history() each time it is called, not once here.
    auto records = [this] { return model_.history(); };
    // The ReportButton constructor depends on whether options_.requests is set.
    auto* report = options_.requests ? new ReportButton(records, QString(), *options_.requests, trailing)
                                     : new ReportButton(records, QString(), trailing);
    report->setObjectName(QStringLiteral("report"));
    actions->addWidget(report);

    // The table, in the filter's order: no sorting is offered.
    rows_ = new RulesTableModel(model_, this);
    table_ = new QTableView;
    table_->setObjectName(QStringLiteral("rulesTable"));
    table_->setModel(rows_);
    table_->setSortingEnabled(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(false);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(RulesTableModel::action, 80);
    table_->setColumnWidth(RulesTableModel::app, 200);
    table_->setColumnWidth(RulesTableModel::destination, 200);
    table_->setColumnWidth(RulesTableModel::note, 220);
    table_->setColumnWidth(RulesTableModel::source, 140);
    table_->horizontalHeader()->setMinimumSectionSize(70);
    connect(table_, &QTableView::customContextMenuRequested, this, &RulesView::showContextMenu);
    // Acts on the selection, not on the clicked index. A double-click on a managed row alone opens
    // nothing.
    connect(table_, &QTableView::doubleClicked, this, [this] { activate(selectedIDs()); });

    // Centred over the table while there are no rules.
    empty_ = new QLabel(QStringLiteral("No rules."));
    empty_->setObjectName(QStringLiteral("noRules"));
    empty_->setAlignment(Qt::AlignCenter);
    secondary(*empty_);
    // A layout on the viewport itself keeps the label centred as the table resizes.
    auto* over = new QVBoxLayout(table_->viewport());
    over->addWidget(empty_, 0, Qt::AlignCenter);

    auto* strip = new QLabel(builtInText());
    strip->setObjectName(QStringLiteral("builtIn"));
    strip->setTextFormat(Qt::PlainText);
    strip->setWordWrap(true);
    strip->setContentsMargins(10, 6, 10, 6);
    strip->setAutoFillBackground(true);
    strip->setBackgroundRole(QPalette::Window);
    secondary(*strip);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SectionBar(count_, trailing));
    layout->addWidget(table_, 1);
    layout->addWidget(divider);
    layout->addWidget(strip);

    // Row insertions, resets and data changes can create rows or change verdicts, so each leads to
    // a pass over the labels.
    connect(rows_, &QAbstractItemModel::rowsInserted, this, &RulesView::placeVerdictLabels);
    connect(rows_, &QAbstractItemModel::modelReset, this, &RulesView::placeVerdictLabels);
    connect(rows_, &QAbstractItemModel::dataChanged, this, &RulesView::placeVerdictLabels);
    connect(&model_, &FilterModel::rulesChanged, this, &RulesView::updateControls);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RulesView::updateControls);
    // The labels lie over their cells: on a selected row each reads against
    // the selection's colour, not the table's. Only the rows whose
    // selection changed are told (a list may hold tens of thousands).
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                // A row in both ranges is looked up again, and the selection model's current state
                // decides the outcome.
                for (const QItemSelection* changed : {&deselected, &selected})
                    for (const QItemSelectionRange& range : *changed)
                        for (int row = range.top(); row <= range.bottom(); ++row) {
                            const QModelIndex index = rows_->index(row, RulesTableModel::action);
                            if (auto* shown = qobject_cast<VerdictLabel*>(table_->indexWidget(index)))
                                shown->setOnSelection(table_->selectionModel()->isRowSelected(row, {}));
                        }
            });
    // The initial rows and state raised no signals, so both are applied once here.
    placeVerdictLabels();
    updateControls();
}

RulesView::~RulesView() = default;

QString RulesView::builtInText() {
    // The packages the filter keeps reachable (its lifeline), named from the
    // filter's own list so this text cannot drift from what it does.
    QStringList packages;
    for (const auto& id : Lifeline::signingIDs()) packages << QString::fromStdString(id);
    // Example: ids a, b, c give "the packages a, b and c".
    const QString last = packages.takeLast();
    return QStringLiteral("Built in, not editable: the programs of the packages %1 and %2 (name lookups, network set-up, "
                          "time and software updates) stay allowed in Block Everything mode unless a managed rule "
                          "denies them, and in Ask mode unless a rule denies them, as long as your organisation's "
                          "profile leaves this on. Your rules apply in Ask and Block List mode.")
        .arg(packages.join(QStringLiteral(", ")), last);
}

QMenu* RulesView::standardRulesMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("standardRulesMenu"));
    auto addGroups = [this](QMenu* into, const std::vector<StandardRule>& groups) {
        for (const StandardRule& group : groups) {
            // Each entry adds only the rules of its group that are not already present.
            into->addAction(QString::fromStdString(group.title), this, [this, &group] { model_.addMissing(group.rules); });
        }
    };
    addGroups(menu, StandardRule::all());
    auto* protocols = menu->addMenu(QStringLiteral("Block a Protocol"));
    protocols->setObjectName(QStringLiteral("blockProtocolMenu"));
    addGroups(protocols, StandardRule::protocols());
    menu->addSeparator();
    // The replacement set comes from StandardRule::defaults(); what restoreDefaults keeps or drops
    // is up to the FilterModel.
    menu->addAction(QStringLiteral("Restore Default Rules"), this,
                    [this] { model_.restoreDefaults(StandardRule::defaults()); })
        ->setObjectName(QStringLiteral("restoreDefaults"));
    return menu;
}

std::vector<UUID> RulesView::selectedIDs() const {
    std::vector<UUID> ids;
    // selectedRows gives the column-0 index of each fully selected row; idRole works from any
    // column.
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        // An id that fails to parse is skipped, not reported.
        if (auto id = UUID::parse(index.data(RulesTableModel::idRole).toString().toStdString())) ids.push_back(*id);
    }
    return ids;
}

// The result follows the model's order, not the order of ids. It reads the model's current list,
// not the table's copy.
std::vector<Rule> RulesView::nonManaged(const std::vector<UUID>& ids) const {
    std::vector<Rule> found;
    for (const Rule& rule : model_.rules()) {
        if (rule.origin != RuleOrigin::managed && std::find(ids.begin(), ids.end(), rule.id) != ids.end())
            found.push_back(rule);
    }
    return found;
}

std::vector<Rule> RulesView::selectedUser() const { return nonManaged(selectedIDs()); }

void RulesView::fillContextMenu(QMenu& menu, const std::vector<UUID>& ids) {
    const std::vector<Rule> rules = nonManaged(ids);
    if (rules.empty()) return;
    // Edit and the verdict switch are offered for a single rule only; Delete for any number.
    if (rules.size() == 1) {
        // Copied by value so the menu actions act on the rule as it was when the menu opened.
        const Rule rule = rules.front();
        menu.addAction(QStringLiteral("Edit…"), this, [this, rule] {
            if (hooks_.openEditor) hooks_.openEditor(this, rule);
        });
        menu.addAction(rule.verdict == Verdict::allow ? QStringLiteral("Change to Deny") : QStringLiteral("Change to Allow"),
                       this, [this, rule] { flip(rule); });
    }
    auto* remove = menu.addAction(QStringLiteral("Delete"), this, [this, rules] { removeAll(rules); });
    remove->setIcon(QIcon::fromTheme(QStringLiteral("edit-delete")));
}

void RulesView::activate(const std::vector<UUID>& ids) {
    const std::vector<Rule> rules = nonManaged(ids);
    // The first non-managed rule in model order is the one edited.
    if (!rules.empty() && hooks_.openEditor) hooks_.openEditor(this, rules.front());
}

void RulesView::showContextMenu(const QPoint& position) {
    const QModelIndex index = table_->indexAt(position);
    if (!index.isValid()) return;
    // The menu is for the selection when opened on it, else for the row under the pointer.
    if (!table_->selectionModel()->isRowSelected(index.row(), {}))
        table_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QMenu menu;
    fillContextMenu(menu, selectedIDs());
    // A selection of managed rules only leaves the menu empty, and then nothing is shown.
    if (!menu.isEmpty()) menu.exec(table_->viewport()->mapToGlobal(position));
}

void RulesView::removeAll(const std::vector<Rule>& rules) {
    // One remove call per rule, each of which may raise its own rulesChanged.
    for (const Rule& rule : rules) model_.remove(rule.id);
}

void RulesView::flip(const Rule& rule) {
    Rule flipped = rule;
    // The copy keeps the id and changes only the verdict before going to update.
    flipped.verdict = rule.verdict == Verdict::allow ? Verdict::deny : Verdict::allow;
    model_.update(std::move(flipped));
}

void RulesView::exportRules() {
    // What is selected at the moment of the click.
    const std::vector<Rule> selected = selectedUser();
    // With nothing selected the whole list goes in. RuleFiles::exportRules then leaves out managed
    // and temporary rules either way.
    RuleFiles::exportRules(this, selected.empty() ? model_.rules() : selected, *options_.dialogs);
}

void RulesView::importRules() { RuleFiles::importRules(this, model_, options_.dialogs); }

void RulesView::updateControls() {
    // The count is of the whole list, managed rules included.
    count_->setText(QString::number(model_.rules().size()) + QStringLiteral(" rules"));
    empty_->setVisible(model_.rules().empty());
    const bool anySelected = !selectedUser().empty();
    remove_->setEnabled(anySelected);
    // Uses the same test as exportRules, so the title matches what a click exports.
    export_->setText(anySelected ? QStringLiteral("Export Selected Rules…") : QStringLiteral("Export All Rules…"));
}

// Visits every row. A label is reused when its verdict is unchanged and replaced otherwise;
// setIndexWidget deletes the widget it replaces.
void RulesView::placeVerdictLabels() {
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const QModelIndex index = rows_->index(row, RulesTableModel::action);
        // verdictRole carries the verdict as an int, cast back here.
        const auto verdict = static_cast<Verdict>(index.data(RulesTableModel::verdictRole).toInt());
        auto* shown = qobject_cast<VerdictLabel*>(table_->indexWidget(index));
        if (!shown || shown->verdict() != verdict) {
            shown = new VerdictLabel(verdict, QStringLiteral("Allow"), QStringLiteral("Deny"));
            table_->setIndexWidget(index, shown);
        }
        shown->setOnSelection(table_->selectionModel()->isRowSelected(row, {}));
    }
}

void RulesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once the section is on screen, so the sheet has a window to sit on.
    if (options_.openPreview && hooks_.openPreview) {
        // A zero-delay single shot runs after the show event returns. It fires on every show while
        // both the option and the hook are set.
        QTimer::singleShot(0, this, [this] { hooks_.openPreview(this); });
    }
}

} // namespace tervanquil
