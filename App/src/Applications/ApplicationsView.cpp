/*
 * Builds the Applications page: a search field, a toggle for distribution programs, an Actions
 * menu and a report button above a sorted table of the catalogue's programs. Every change to the
 * search, the toggle, the catalogue's tally or running set, or the filter's rules rebuilds all
 * rows from scratch. The selection is kept as a set of program ids, outside the table, so it
 * survives rebuilds, resorting and filtering, and restoring_ keeps the table's own selection
 * signals from overwriting it. Menu actions and the Setting pickers turn choices into rule changes
 * computed by ApplicationRules and sent to the filter model through replace or addMissing.
 */
#include "TervanquilApp/Applications/ApplicationsView.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "ApplicationsTableModel.hpp"
#include "TervanquilApp/Catalog/AppCatalog.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"

namespace tervanquil {
namespace {

// Tooltip of every Setting picker.
constexpr const char* settingHelp =
    "Allow or deny every connection of this app: any destination, any port, always. Applies to all processes "
    "with this identifier. Right-click for more choices.";

// Menu texts treat "&" as a shortcut mark; a program's name is shown as it is.
QString menuText(const QString& text) {
    // A copy, so the caller's text is not changed; each "&" doubles so the menu shows it literally
    // instead of taking the next letter as a shortcut. Example: "Salt & Pepper" becomes "Salt &&
    // Pepper".
    QString escaped = text;
    return escaped.replace('&', QStringLiteral("&&"));
}

// The row's setting picker, always shown. It reads the rules' setting and
// hands a choice to the model; the rules decide what it shows afterwards.
class SettingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Opened as a persistent editor on every row's Setting cell by rebuild; its item order must
    // match the rank that the model's edit role returns.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* picker = new QComboBox(parent);
        picker->setObjectName("settingPicker");
        picker->addItems({"No Setting", "Allow", "Deny"});
        picker->setToolTip(settingHelp);
        picker->setAccessibleName("Setting");
        // Only a person's choice counts, not the picker being set from the rules.
        connect(picker, &QComboBox::activated, this, [this, picker](int) {
            // commitData is a signal of a non-const object while createEditor is const, hence the
            // cast; committing makes the view call setModelData at once.
            Q_EMIT const_cast<SettingDelegate*>(this)->commitData(picker);
        });
        return picker;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        // The rank doubles as the picker index, so the model's edit role value and the item order
        // must agree.
        static_cast<QComboBox*>(editor)->setCurrentIndex(index.data(Qt::EditRole).toInt());
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // Passes the picked index to the model's setData, which checks the range and forwards the
        // choice.
        model->setData(index, static_cast<QComboBox*>(editor)->currentIndex(), Qt::EditRole);
    }
};

// The name, and "running" after it for a program that runs now.
class ApplicationDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints the name with the standard delegate in a rect narrowed by the mark's width plus 12
    // pixels, then draws "running" in the freed strip. Example: a 40-pixel mark reserves 52
    // pixels, and the text starts 6 pixels right of the narrowed rect in a 46-pixel box. A row
    // that is not running reserves nothing.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem named = option;
        initStyleOption(&named, index);
        const bool running = index.data(ApplicationsTableModel::runningRole).toBool();
        QFont caption = option.font;
        // The mark uses 85 percent of the cell font's point size.
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        const QString mark = QStringLiteral("running");
        const int markWidth = running ? QFontMetrics(caption).horizontalAdvance(mark) + 12 : 0;
        named.rect.setRight(named.rect.right() - markWidth);
        QStyledItemDelegate::paint(painter, named, index);
        if (!running) return;
        // The painter is shared with the rest of the table, so its font and pen are restored after
        // the mark.
        painter->save();
        painter->setFont(caption);
        painter->setPen(Palette::good(option.palette));
        QRect markRect(named.rect.right() + 6, option.rect.top(), markWidth - 6, option.rect.height());
        painter->drawText(markRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, mark);
        painter->restore();
    }
};

// Texts sort as a person reads them: case aside, and "Tool 2" before
// "Tool 10".
class RowSorter : public QSortFilterProxyModel {
public:
    // Numeric mode compares digit runs as numbers, and case is ignored.
    explicit RowSorter(QObject* parent) : QSortFilterProxyModel(parent) {
        collator_.setCaseSensitivity(Qt::CaseInsensitive);
        collator_.setNumericMode(true);
    }

protected:
    // Only a pair of strings goes through the collator; the numeric sort keys (times, counts,
    // ranks) use the proxy's ordinary comparison.
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        const QVariant a = left.data(sortRole());
        const QVariant b = right.data(sortRole());
        if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
            return collator_.compare(a.toString(), b.toString()) < 0;
        return QSortFilterProxyModel::lessThan(left, right);
    }

private:
    QCollator collator_;
};

} // namespace

ApplicationsView::ApplicationsView(FilterModel& model, AppCatalog& catalog, QWidget* parent)
    : ApplicationsView(model, catalog, Options{}, parent) {}

// Both callbacks get defaults, so later code calls them without checking. The default platform
// rule is the first of the baseline defaults for the current time, computed when the action runs.
ApplicationsView::ApplicationsView(FilterModel& model, AppCatalog& catalog, Options options, QWidget* parent)
    : QWidget(parent), model_(model), catalog_(catalog), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return currentDate(); };
    if (!options_.platformProgramsRule)
        options_.platformProgramsRule = [now = options_.now] { return BaselineRules::defaults(now()).front(); };

    search_ = new QLineEdit;
    search_->setObjectName("search");
    search_->setPlaceholderText("Filter applications");
    search_->setAccessibleName("Filter applications");
    search_->setClearButtonEnabled(true);

    auto* trailing = new QWidget;
    auto* trailingLayout = new QHBoxLayout(trailing);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    showsPlatform_ = new QCheckBox("Distribution programs");
    showsPlatform_->setObjectName("showsPlatform");
    showsPlatform_->setToolTip("Also list the programs installed from the distribution's packages.");
    actions_ = new QToolButton;
    actions_->setObjectName("actions");
    actions_->setText("Actions");
    actions_->setPopupMode(QToolButton::InstantPopup);
    actionsMenu_ = new QMenu(actions_);
    actionsMenu_->setObjectName("actionsMenu");
    actions_->setMenu(actionsMenu_);
    // The menu is refilled each time it opens, from the selection of that moment, so it never
    // shows stale programs.
    connect(actionsMenu_, &QMenu::aboutToShow, this, [this] {
        actionsMenu_->clear();
        fillActions(*actionsMenu_, selectedApps());
    });
    // The report button gets the request options only when they were given; both forms read the
    // model's history when asked.
    auto* report = options_.requests
                       ? new ReportButton([this] { return model_.history(); }, QString(), *options_.requests)
                       : new ReportButton([this] { return model_.history(); }, QString());
    trailingLayout->addWidget(showsPlatform_);
    trailingLayout->addWidget(actions_);
    trailingLayout->addWidget(report);

    rows_ = new ApplicationsTableModel;
    rows_->setParent(this);
    rows_->now = options_.now;
    // A picker choice reaches choose through the model, which does not store it.
    rows_->onChoose = [this](const KnownApp& app, AppSetting choice) { choose(app, choice); };
    sorted_ = new RowSorter(this);
    sorted_->setSourceModel(rows_);
    // Makes the proxy sort by the model's sortRole, where each column has its own key, not by the
    // displayed text.
    sorted_->setSortRole(ApplicationsTableModel::sortRole);

    table_ = new QTableView;
    table_->setObjectName("applications");
    table_->setModel(sorted_);
    table_->setSortingEnabled(true);
    // Initial order: by name, ascending.
    table_->sortByColumn(application, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells are never edited by click or key; the Setting column is changed only through the
    // persistent pickers that rebuild opens.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(false);
    table_->setShowGrid(false);
    table_->setIconSize(QSize(16, 16));
    table_->verticalHeader()->hide();
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setItemDelegateForColumn(application, new ApplicationDelegate(table_));
    table_->setItemDelegateForColumn(setting, new SettingDelegate(table_));
    auto* header = table_->horizontalHeader();
    header->setStretchLastSection(true);
    // The developer column holds "Distribution" or "Vendor package" on one
    // line; a cell that is still too narrow is shortened, never wrapped into
    // a row it does not fit.
    table_->setWordWrap(false);
    // Starting widths for the six columns before Notes, which stretches as the last section; the
    // loop below relies on notes being the index right after these six.
    const int widths[] = {230, 130, 120, 56, 58, 110};
    for (int column = 0; column < notes; ++column) header->resizeSection(column, widths[column]);
    header->setMinimumSectionSize(44);

    empty_ = new QLabel("No applications yet.");
    empty_->setObjectName("empty");
    empty_->setForegroundRole(QPalette::PlaceholderText);
    // The empty-state label sits in a layout on the table's viewport, centred over the cells, and
    // is shown only when no row is shown.
    auto* overlay = new QVBoxLayout(table_->viewport());
    overlay->addWidget(empty_, 0, Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SectionBar(search_, trailing));
    layout->addWidget(table_);

    // Each source of change triggers a full rebuild rather than an update of single rows.
    connect(search_, &QLineEdit::textChanged, this, &ApplicationsView::rebuild);
    connect(showsPlatform_, &QCheckBox::toggled, this, &ApplicationsView::rebuild);
    connect(&catalog_, &AppCatalog::tallyChanged, this, &ApplicationsView::rebuild);
    connect(&catalog_, &AppCatalog::runningChanged, this, &ApplicationsView::rebuild);
    connect(&model_, &FilterModel::rulesChanged, this, &ApplicationsView::rebuild);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ApplicationsView::selectionEdited);
    // Sorting moves rows within the proxy without a reset, so the saved selection is applied again
    // to the new row order.
    connect(sorted_, &QAbstractItemModel::layoutChanged, this, &ApplicationsView::restoreSelection);
    connect(table_, &QWidget::customContextMenuRequested, this, &ApplicationsView::showContextMenu);
    rebuild();
}

ApplicationsView::~ApplicationsView() = default;

// Builds one row per catalogue program that passes the toggle and the search. The search matches
// the name or the id, ignoring case, and an empty search lets every program through. Each row
// carries the setting and note that the current rules give the program.
void ApplicationsView::rebuild() {
    const QString search = search_->text();
    const auto& rules = model_.rules();
    std::vector<AppRow> rows;
    for (const auto& app : catalog_.tally().apps()) {
        if (app.isApple && !showsPlatform_->isChecked()) continue;
        if (!search.isEmpty() && !QString::fromStdString(app.name).contains(search, Qt::CaseInsensitive) &&
            !QString::fromStdString(app.id).contains(search, Qt::CaseInsensitive))
            continue;
        AppRow row;
        row.app = app;
        row.setting = ApplicationRules::setting(app, rules);
        row.note = ApplicationRules::note(app, rules);
        row.running = catalog_.running().contains(app.id);
        const std::string icon = catalog_.iconName(app.id);
        // Falls back to a generic executable icon when the theme has none under the catalogue's
        // icon name.
        row.icon = QIcon::fromTheme(QString::fromStdString(icon),
                                    themedIcon(QStringLiteral("application-x-executable"), QStyle::SP_DesktopIcon));
        rows.push_back(std::move(row));
    }
    // The model reset clears the table's selection and so fires selectionChanged; restoring_ makes
    // selectionEdited ignore that, or selection_ would lose every id.
    restoring_ = true;
    rows_->setRows(std::move(rows));
    // The reset drops the earlier editors, so a picker is reopened on every shown row's Setting
    // cell, in proxy order.
    for (int row = 0; row < sorted_->rowCount(); ++row) table_->openPersistentEditor(sorted_->index(row, setting));
    restoring_ = false;
    restoreSelection();
    // Also shown when programs exist but the search or toggle hides them all.
    empty_->setVisible(sorted_->rowCount() == 0);
    actions_->setEnabled(!selectedApps().empty());
}

// Ids in proxy order: entry i belongs to the table's row i, which selectionEdited and
// showContextMenu depend on.
std::vector<std::string> ApplicationsView::shownIds() const {
    std::vector<std::string> ids;
    for (int row = 0; row < sorted_->rowCount(); ++row) {
        auto source = sorted_->mapToSource(sorted_->index(row, 0));
        ids.push_back(rows_->rows()[static_cast<std::size_t>(source.row())].app.id);
    }
    return ids;
}

// Selects every whole shown row whose id is in selection_ and clears all others; ids of hidden
// programs stay in selection_ without being selected in the table.
void ApplicationsView::restoreSelection() {
    restoring_ = true;
    QItemSelection wanted;
    const auto ids = shownIds();
    for (int row = 0; row < static_cast<int>(ids.size()); ++row) {
        if (selection_.contains(ids[static_cast<std::size_t>(row)]))
            wanted.select(sorted_->index(row, 0), sorted_->index(row, columnCount - 1));
    }
    table_->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    restoring_ = false;
}

// Rebuilds selection_ from what the person selected: ids of hidden programs are kept, and shown
// ones count only if selected now. Example: selection_ {a, b}, search hides b, person selects c:
// the result is {b, c}.
void ApplicationsView::selectionEdited() {
    if (restoring_) return;
    const auto ids = shownIds();
    const std::set<std::string> shown(ids.begin(), ids.end());
    // Selected programs that the search or the toggle hides stay selected.
    std::set<std::string> selection;
    for (const auto& id : selection_) {
        if (!shown.contains(id)) selection.insert(id);
    }
    for (const auto& index : table_->selectionModel()->selectedRows()) selection.insert(ids[static_cast<std::size_t>(index.row())]);
    selection_ = std::move(selection);
    actions_->setEnabled(!selectedApps().empty());
}

// Sets the kept selection directly and shows it on whatever rows are shown now.
void ApplicationsView::setSelection(std::set<std::string> ids) {
    selection_ = std::move(ids);
    restoreSelection();
    actions_->setEnabled(!selectedApps().empty());
}

// Returns programs in catalogue order, not in the order of ids; an id no longer in the catalogue
// is dropped.
std::vector<KnownApp> ApplicationsView::appsWithIds(const std::set<std::string>& ids) const {
    std::vector<KnownApp> apps;
    for (const auto& app : catalog_.tally().apps()) {
        if (ids.contains(app.id)) apps.push_back(app);
    }
    return apps;
}

std::vector<KnownApp> ApplicationsView::selectedApps() const { return appsWithIds(selection_); }

// Right-clicking a selected row acts on the whole selection, hidden programs included;
// right-clicking any other row acts on that program alone and leaves the selection as it is.
std::vector<KnownApp> ApplicationsView::appsForClickOn(const std::string& id) const {
    if (selection_.contains(id)) return selectedApps();
    return appsWithIds({id});
}

void ApplicationsView::showContextMenu(const QPoint& position) {
    // A click on empty space below the rows opens no menu.
    const QModelIndex index = table_->indexAt(position);
    if (!index.isValid()) return;
    const auto apps = appsForClickOn(shownIds()[static_cast<std::size_t>(index.row())]);
    auto* menu = new QMenu(this);
    // The menu deletes itself once closed, and popup does not block, so nothing else owns it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillActions(*menu, apps);
    menu->popup(table_->viewport()->mapToGlobal(position));
}

// Fills a menu for the given programs; an empty list leaves the menu empty. Each action captures
// the programs by value, so it acts on the list of the moment the menu opened.
void ApplicationsView::fillActions(QMenu& menu, const std::vector<KnownApp>& apps) {
    if (apps.empty()) return;
    const QString header = apps.size() == 1 ? '"' + shownText(apps.front().name) + '"'
                                            : QString::number(apps.size()) + " Applications";
    menu.addSection(menuText(header));
    auto add = [&menu](const char* name, const QString& text, std::function<void()> work) {
        QAction* action = menu.addAction(text);
        action->setObjectName(name);
        // The menu is the connection's context, so the action's work ends with the menu.
        QObject::connect(action, &QAction::triggered, &menu, std::move(work));
        return action;
    };
    add("allow", "Allow", [this, apps] { set(apps, Verdict::allow, RuleDuration::always()); });
    QAction* untilQuit = add("allowUntilQuit", "Allow Until It Quits",
                             [this, apps] { set(apps, Verdict::allow, RuleDuration::untilAppQuits(0)); });
    // Allowing until a program quits needs running processes, so the action is enabled only if at
    // least one listed program runs now.
    untilQuit->setEnabled(std::any_of(apps.begin(), apps.end(),
                                      [this](const KnownApp& app) { return catalog_.running().contains(app.id); }));
    add("allowHour", "Allow for 1 Hour", [this, apps] {
        set(apps, Verdict::allow, RuleDuration::until(options_.now() + std::chrono::seconds(3600)));
    });
    add("deny", "Deny", [this, apps] { set(apps, Verdict::deny, RuleDuration::always()); });
    add("removeSetting", "Remove Setting", [this, apps] { clear(apps); });

    // The developer section appears if any listed program has a team; programs without one are
    // left to setDeveloper.
    if (std::any_of(apps.begin(), apps.end(), [](const KnownApp& app) { return app.teamID.has_value(); })) {
        menu.addSection("All Apps of the Developer");
        add("allowDeveloper", "Allow Developer", [this, apps] { setDeveloper(apps, Verdict::allow); });
        add("denyDeveloper", "Deny Developer", [this, apps] { setDeveloper(apps, Verdict::deny); });
    }
    if (std::any_of(apps.begin(), apps.end(), [](const KnownApp& app) { return app.isApple; })) {
        menu.addSeparator();
        add("allowPlatform", "Allow All Distribution Programs",
            [this] { model_.addMissing({options_.platformProgramsRule()}); });
    }
}

void ApplicationsView::choose(const KnownApp& app, AppSetting choice) {
    // The change is computed against the rules of this moment; an empty change sends nothing to
    // the filter.
    RuleChange change = ApplicationRules::apply(choice, app, model_.rules());
    if (!change.isEmpty()) model_.replace(std::move(change.remove), std::move(change.add));
}

void ApplicationsView::set(const std::vector<KnownApp>& apps, Verdict verdict, RuleDuration duration) {
    // Every program is computed against the rules of the moment of the
    // click; the model sends one edit per program.
    const std::vector<Rule> rules = model_.rules();
    for (const auto& app : apps) {
        std::vector<std::int32_t> pids;
        // Process ids are collected only for a rule that ends when the program quits; other
        // durations get an empty list.
        if (duration.kind == RuleDuration::Kind::untilAppQuits) pids = catalog_.processIds(app.id);
        auto change = ApplicationRules::set(verdict, duration, pids, app, rules);
        // No change and an empty change are both skipped, so a program already set this way sends
        // no edit.
        if (change && !change->isEmpty()) model_.replace(std::move(change->remove), std::move(change->add));
    }
}

void ApplicationsView::clear(const std::vector<KnownApp>& apps) {
    // One snapshot of the rules serves every program, as in set, with one edit sent per program
    // that changes.
    const std::vector<Rule> rules = model_.rules();
    for (const auto& app : apps) {
        RuleChange change = ApplicationRules::clear(app, rules);
        if (!change.isEmpty()) model_.replace(std::move(change.remove), std::move(change.add));
    }
}

void ApplicationsView::setDeveloper(const std::vector<KnownApp>& apps, Verdict verdict) {
    // Unlike set and clear, all programs go into a single change sent as one edit.
    RuleChange change = ApplicationRules::setDeveloper(verdict, apps, model_.rules());
    if (!change.isEmpty()) model_.replace(std::move(change.remove), std::move(change.add));
}

} // namespace tervanquil
