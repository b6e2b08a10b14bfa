/*
 * A Qt view that lists connection records from a FilterModel's history, narrows them with a filter
 * expression, and shows the chosen record's verdict and path in a detail pane under a vertical
 * splitter. History goes into `held_`, which keeps a snapshot that may hold still while the user
 * reads, and from there into the table model through setSnapshot. The choice is kept as a set of
 * record ids in `selection_`. syncTableSelection copies it to the view, and tableSelectionChanged
 * reads it back; `applyingRows_` stops each step from feeding the other. Most changes end in
 * updateChrome, which refreshes the filter status, buttons and empty text and then the detail
 * pane. Export and capture saving report back through callbacks.
 */
#include "TervanquilApp/Connections/ConnectionsView.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/Connections/ConnectionRules.hpp"
#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/FilterHelp.hpp"
#include "TervanquilApp/Connections/PathStages.hpp"
#include "TervanquilApp/NetworkViews/PathData.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"
#include "TervanquilApp/Connections/ResultCard.hpp"
#include "TervanquilApp/Connections/ViewPreferences.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {

namespace {

// Converts via Qt's std::string conversion, which reads the bytes as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }
// The view's size is passed explicitly because a string_view need not end in a null byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Scrolled by at most this much, the table still counts as at its top.
constexpr int topTolerance = 3;
// Caps how many windows one open request creates: with 8 rows chosen, openChosen opens the first 5
// in table order.
constexpr std::size_t maxOpenedWindows = 5;
// Height of the detail pane while flow details are off; fitDetailPane uses it both for the pane's
// fixed height and for its share of the splitter.
constexpr int compactPaneHeight = 112;

// Shares the list's width among its columns. The columns beside App have a
// usual width and a smallest one; in a narrow window they give up their
// spare width, all in the same proportion, before App drops below
// `appFloor`, and none gets narrower than its header's title. A column the
// user drags keeps that width as its usual one.
class ColumnFitter : public QObject {
public:
    // Width the App column keeps before the other columns give up their spare width; below
    // `appFloor` plus the smallest widths, every other column sits at its smallest and App, which
    // stretches, shrinks instead.
    static constexpr int appFloor = 160;

    // Parented to the table, so it is deleted with it. Each column except App gets its smallest
    // width raised to fit its bold title, and its usual width raised to at least that smallest
    // width.
    explicit ColumnFitter(QTableView* table) : QObject(table), table_(table) {
        // Smallest / usual width of each column; App takes what is left.
        const int smallest[] = {64, 0, 130, 80, 40, 50, 92, 110};
        const int usual[] = {72, 0, 190, 110, 50, 56, 96, 130};
        QHeaderView* header = table->horizontalHeader();
        // With a row selected the header draws every title bold (it
        // highlights the sections the selection crosses): the titles are
        // measured in that, their widest, font.
        QFont drawn = header->font();
        drawn.setBold(true);
        const QFontMetrics metrics(drawn);
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
            if (column == ConnectionsTableModel::appColumn) continue;
            const QString title = table->model()->headerData(column, Qt::Horizontal).toString();
            // A title 40 px wide with a header margin of 3 needs 46 px.
            int titled = metrics.horizontalAdvance(title) + 2 * margin;
            // Time carries the sort indicator beside its title.
            if (column == ConnectionsTableModel::timeColumn) titled += metrics.height() + margin;
            smallest_[column] = std::max(smallest[column], titled);
            // Usual is never below smallest, so each column's spare width (usual minus smallest)
            // is never negative in fit.
            usual_[column] = std::max(usual[column], smallest_[column]);
            table->setColumnWidth(column, usual_[column]);
        }
        // A user's drag becomes the column's new usual width, floored at its smallest. Widths set
        // by fit itself are skipped through `fitting_`, or fitting would overwrite the widths the
        // user chose.
        connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int width) {
            if (fitting_ || column == ConnectionsTableModel::appColumn || column >= ConnectionsTableModel::columns)
                return;
            usual_[column] = std::max(width, smallest_[column]);
        });
        // Resizes of the viewport, not the table, drive the fit, so the width used is the one the
        // columns actually share.
        table->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The event is passed on, not consumed.
        if (event->type() == QEvent::Resize) fit(table_->viewport()->width());
        return QObject::eventFilter(watched, event);
    }

private:
    // The App column's entries are never set and stay zero, so the sums only count the other
    // columns.
    void fit(int width) {
        int smallestSum = 0;
        int spareSum = 0;
        for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
            smallestSum += smallest_[column];
            spareSum += usual_[column] - smallest_[column];
        }
        // With the built-in widths the smallest sum is 566 and the spare sum 138. At width 900:
        // 900−160−566 = 174, clamped to 138, so every column is at its usual width. At width 800,
        // the spare is 74.
        const int spare = std::clamp(width - appFloor - smallestSum, 0, spareSum);
        fitting_ = true;
        for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
            if (column == ConnectionsTableModel::appColumn) continue;
            const int own = usual_[column] - smallest_[column];
            // Each column gets its share of the spare in proportion to its own: with 74 of 138
            // spare, a column with 60 spare gets 60·74/138 = 32. The product is taken in long
            // long, and the downward rounding leaves the odd pixels to the stretching App column.
            const int given = spareSum == 0 ? 0 : static_cast<int>(static_cast<long long>(own) * spare / spareSum);
            table_->setColumnWidth(column, smallest_[column] + given);
        }
        fitting_ = false;
    }

    // Not owned: the table is this object's parent.
    QTableView* table_;
    int smallest_[ConnectionsTableModel::columns] = {};
    int usual_[ConnectionsTableModel::columns] = {};
    bool fitting_ = false;
};

// Plain-text format, so record text containing markup is shown as typed rather than rendered.
QLabel* plainLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// Preferences and UI requests come from the options when given, otherwise from the shared
// instances.
ConnectionsView::ConnectionsView(FilterModel& model, Options options, QWidget* parent)
    : QWidget(parent),
      model_(model),
      options_(std::move(options)),
      preferences_(options_.preferences ? *options_.preferences : ViewPreferences::shared()),
      requests_(options_.requests ? *options_.requests : UIRequests::shared()),
      table_(new ConnectionsTableModel(this)) {
    setObjectName(QStringLiteral("connectionsView"));
    // The exporter is always pointed at this view's model, and it takes the view's network unless
    // the options named one of its own.
    options_.exporting.model = &model_;
    if (!options_.exporting.network) options_.exporting.network = options_.network;
    // A live list follows new history even while a row is selected or the list is scrolled away
    // from the top.
    held_.alwaysFollows = preferences_.live();

    auto* top = new QWidget(this);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(0);
    topLayout->addWidget(makeFilterBar());
    topLayout->addWidget(makeTable(), 1);
    // The 200 px floor matches the smallest list share fitDetailPane gives the splitter.
    top->setMinimumHeight(200);

    splitter_ = new QSplitter(Qt::Vertical, this);
    // Neither the list nor the detail pane can be dragged shut.
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(top);
    splitter_->addWidget(makeDetailPane());
    // Extra height from resizing the window goes to the list, not the detail pane.
    splitter_->setStretchFactor(0, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter_);

    // From anywhere in the window while the section is shown: a hidden
    // section's shortcut does not fire.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    // Selecting the whole text lets the next keystrokes replace the current filter.
    connect(find, &QShortcut::activated, this, [this] {
        filterField_->setFocus(Qt::ShortcutFocusReason);
        filterField_->selectAll();
    });

    // While the table swaps its rows, the selection changes the view emits are ignored. Once the
    // swap is done, `selection_` is applied again to the new rows, so chosen records stay selected
    // across refreshes and filter changes.
    connect(table_, &ConnectionsTableModel::rowsAboutToChange, this, [this] { applyingRows_ = true; });
    connect(table_, &ConnectionsTableModel::rowsChanged, this, [this] {
        applyingRows_ = false;
        syncTableSelection();
        updateChrome();
    });
    connect(table_, &ConnectionsTableModel::parseErrorChanged, this, &ConnectionsView::updateChrome);
    connect(&model_, &FilterModel::historyChanged, this, &ConnectionsView::historyChanged);
    connect(&model_, &FilterModel::statusChanged, this, &ConnectionsView::updateChrome);
    connect(&model_, &FilterModel::rulesChanged, this, &ConnectionsView::updateDetail);
    connect(&model_, &FilterModel::captureChanged, this, &ConnectionsView::updateCaptureMenu);
    connect(&model_, &FilterModel::captureMessageChanged, this, &ConnectionsView::showCaptureMessage);
    // setChecked on an unchanged value emits no toggled, so syncing the checkbox here does not
    // loop back into setLive. Changing the live mode can release a held list at once.
    connect(&preferences_, &ViewPreferences::liveChanged, this, [this](bool live) {
        liveToggle_->setChecked(live);
        held_.alwaysFollows = live;
        offerHistory(false);
    });
    connect(&preferences_, &ViewPreferences::showsFlowDetailsChanged, this, &ConnectionsView::applyDetailsPreference);

    // The empty expression is set before the first snapshot, so the first rows shown are
    // unfiltered.
    table_->setExpression(QString());
    // The view starts from the current history whatever the hold state, then mirrors the capture,
    // detail and message state.
    held_.catchUp(model_.history());
    table_->setSnapshot(held_.snapshot);
    updateCaptureMenu();
    applyDetailsPreference();
    updateChrome();
    showCaptureMessage();
}

ConnectionsView::~ConnectionsView() = default;

// Builds the bar in two halves: the filter field, help and status on the left, and the list
// controls on the right.
QWidget* ConnectionsView::makeFilterBar() {
    auto* leading = new QWidget;
    auto* leadingLayout = new QHBoxLayout(leading);
    leadingLayout->setContentsMargins(0, 0, 0, 0);
    filterField_ = new QLineEdit(leading);
    filterField_->setObjectName(QStringLiteral("filterField"));
    filterField_->setPlaceholderText(QStringLiteral("Filter, e.g. ip.addr == 192.* && port == 443"));
    filterField_->setAccessibleName(QStringLiteral("Filter connections"));
    filterField_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    filterField_->setClearButtonEnabled(true);
    filterField_->setMinimumWidth(320);
    filterField_->setToolTip(QStringLiteral(
        "Fields: app, app.id, app.team, host, ip.addr, port, proto, result, reason, pid, age. Flags: denied, allowed, "
        "app.apple, ip.private, ip.v6. Operators: == != < > contains matches in {…} && || !"));
    // Each keystroke re-filters the table, rebuilds the report button around the new expression
    // and refreshes the status text.
    connect(filterField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        table_->setExpression(text);
        replaceReportButton();
        updateChrome();
    });
    leadingLayout->addWidget(filterField_, 1);

    helpButton_ = new QToolButton(leading);
    helpButton_->setObjectName(QStringLiteral("filterHelpButton"));
    helpButton_->setIcon(QIcon::fromTheme(QStringLiteral("help-about-symbolic")));
    helpButton_->setText(QStringLiteral("?"));
    helpButton_->setAutoRaise(true);
    helpButton_->setToolTip(QStringLiteral("What can the filter match?"));
    helpButton_->setAccessibleName(QStringLiteral("Filter help"));
    // A second press while the popup is shown closes it. Otherwise any earlier popup is deleted
    // and a new one is built, whose examples fill the filter field and close the popup.
    connect(helpButton_, &QToolButton::clicked, this, [this] {
        if (helpPopup_ && helpPopup_->isVisible()) {
            helpPopup_->close();
            return;
        }
        delete helpPopup_;
        helpPopup_ = new FilterHelp(
            [this](const QString& example) {
                filterField_->setText(example);
                if (helpPopup_) helpPopup_->close();
            },
            this);
        // As a popup it closes when the user clicks outside it; it opens just below the button.
        helpPopup_->setWindowFlags(Qt::Popup);
        helpPopup_->move(helpButton_->mapToGlobal(QPoint(0, helpButton_->height())));
        helpPopup_->show();
    });
    leadingLayout->addWidget(helpButton_);

    filterStatus_ = plainLabel(leading, QStringLiteral("filterStatus"));
    leadingLayout->addWidget(filterStatus_);

    auto* trailing = new QWidget;
    trailingLayout_ = new QHBoxLayout(trailing);
    trailingLayout_->setContentsMargins(0, 0, 0, 0);

    newerButton_ = new QPushButton(trailing);
    newerButton_->setObjectName(QStringLiteral("newerButton"));
    newerButton_->setToolTip(QStringLiteral("New connections arrived while the list was held still"));
    // Takes the latest history even while the list is held.
    connect(newerButton_, &QPushButton::clicked, this, [this] { offerHistory(true); });
    trailingLayout_->addWidget(newerButton_);

    liveToggle_ = new QCheckBox(QStringLiteral("Live"), trailing);
    liveToggle_->setObjectName(QStringLiteral("liveToggle"));
    liveToggle_->setChecked(preferences_.live());
    // Only writes the preference; liveChanged brings the new value back into `held_` and the list.
    connect(liveToggle_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setLive(on); });
    trailingLayout_->addWidget(liveToggle_);

    pauseButton_ = new QPushButton(trailing);
    pauseButton_->setObjectName(QStringLiteral("pauseButton"));
    connect(pauseButton_, &QPushButton::clicked, this, [this] {
        // Pausing or resuming re-offers the history, so resuming takes what arrived meanwhile
        // unless something else still holds the list.
        held_.paused = !held_.paused;
        offerHistory(false);
    });
    trailingLayout_->addWidget(pauseButton_);

    presetsButton_ = new QToolButton(trailing);
    presetsButton_->setObjectName(QStringLiteral("presetsButton"));
    presetsButton_->setText(QStringLiteral("Presets"));
    presetsButton_->setPopupMode(QToolButton::InstantPopup);
    presetsMenu_ = new QMenu(presetsButton_);
    for (const auto& preset : ConnectionFilter::presets()) {
        // Each action captures its own copy of the preset's expression.
        const QString expression = qs(preset.expression);
        presetsMenu_->addAction(qs(preset.name), this, [this, expression] { filterField_->setText(expression); });
    }
    presetsMenu_->addSeparator();
    auto* clear = presetsMenu_->addAction(QStringLiteral("Clear Filter"), this, [this] { filterField_->clear(); });
    // updateChrome finds this action by its object name to enable it only while there is a filter.
    clear->setObjectName(QStringLiteral("clearFilter"));
    presetsButton_->setMenu(presetsMenu_);
    trailingLayout_->addWidget(presetsButton_);

    exportButton_ = new QPushButton(trailing);
    exportButton_->setObjectName(QStringLiteral("exportButton"));
    connect(exportButton_, &QPushButton::clicked, this, &ConnectionsView::exportShown);
    trailingLayout_->addWidget(exportButton_);

    captureButton_ = new QToolButton(trailing);
    captureButton_->setObjectName(QStringLiteral("captureButton"));
    captureButton_->setPopupMode(QToolButton::InstantPopup);
    // The menu is refilled by updateCaptureMenu each time the model's capture changes.
    captureButton_->setMenu(new QMenu(captureButton_));
    captureButton_->setToolTip(QStringLiteral("The bytes of the connections you chose to record. Saved as a file "
                                              "Wireshark opens; the packet headers in it are synthetic."));
    trailingLayout_->addWidget(captureButton_);

    replaceReportButton();
    return new SectionBar(leading, trailing, this);
}

// The button's record source is called at press time, but its expression is fixed when the button
// is made, hence a new button after each edit. The old one keeps its place in the layout and is
// deleted once control returns to the event loop.
void ConnectionsView::replaceReportButton() {
    // The report takes the expression as it is when pressed: the button is
    // made anew for each expression.
    auto* button = new ReportButton([this] { return records(); }, filterField_ ? filterField_->text() : QString(),
                                    requests_);
    button->setObjectName(QStringLiteral("reportButton"));
    if (reportButton_) {
        trailingLayout_->replaceWidget(reportButton_, button);
        reportButton_->deleteLater();
    } else {
        trailingLayout_->addWidget(button);
    }
    reportButton_ = button;
}

// Sets up a table view over the given model: whole rows, several at a time, no row header, with
// the result column drawn by the verdict delegate.
QTableView* ConnectionsView::makeTableView(ConnectionsTableModel& model, QWidget* parent) {
    auto* table = new QTableView(parent);
    table->setObjectName(QStringLiteral("connectionsTable"));
    table->setAccessibleName(QStringLiteral("Connections"));
    table->setModel(&model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setAlternatingRowColors(false);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    auto* header = table->horizontalHeader();
    // App stretches to fill what the fitter leaves; the fitter sets every other column's width.
    header->setSectionResizeMode(ConnectionsTableModel::appColumn, QHeaderView::Stretch);
    // The fitter is parented to the table, which owns it.
    new ColumnFitter(table);
    table->setItemDelegateForColumn(ConnectionsTableModel::resultColumn,
                                    new VerdictDelegate(ConnectionsTableModel::verdictRole, QStringLiteral("Allowed"),
                                                        QStringLiteral("Denied"), table));
    header->setSortIndicatorShown(true);
    // Time starts with a descending indicator; the click handler in makeTable keeps it in step
    // with the table model's order.
    header->setSortIndicator(ConnectionsTableModel::timeColumn, Qt::DescendingOrder);
    return table;
}

QWidget* ConnectionsView::makeTable() {
    auto* holder = new QWidget;
    auto* grid = new QGridLayout(holder);
    grid->setContentsMargins(0, 0, 0, 0);
    tableView_ = makeTableView(*table_, holder);
    auto* header = tableView_->horizontalHeader();
    header->setSectionsClickable(true);
    // Only Time sorts; the other headers keep the indicator where it is.
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int section) {
        if (section == ConnectionsTableModel::timeColumn) table_->setNewestFirst(!table_->newestFirst());
        header->setSortIndicator(ConnectionsTableModel::timeColumn,
                                 table_->newestFirst() ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    connect(tableView_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // With a minimum of 0, values 0 to 3 count as at the top and 4 does not; the change is
        // only acted on when the top state flips.
        setAtTop(value <= tableView_->verticalScrollBar()->minimum() + topTolerance);
    });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ConnectionsView::tableSelectionChanged);
    connect(tableView_, &QTableView::customContextMenuRequested, this, [this](const QPoint& point) {
        // The menu is built for `selection_`, runs modally at the pointer, and is destroyed when
        // exec returns. Nothing opens when no chosen row is shown.
        if (auto menu = rowMenu(selection_)) menu->exec(tableView_->viewport()->mapToGlobal(point));
    });
    // The double-click's first press has already made its row the only
    // one selected: the rows chosen before it are the ones to open, and
    // stay selected, when the double-click was on one of them.
    tableView_->viewport()->installEventFilter(this);
    connect(tableView_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // The double-clicked row is turned into its record's id, to compare with the selection
        // saved at the press.
        const UUID clicked = table_->recordAt(static_cast<std::size_t>(index.row())).id();
        // If the clicked row was not among the earlier ones, the single-row selection from the
        // press is what opens.
        if (selectionAtPress_.contains(clicked)) setSelection(selectionAtPress_);
        openChosen(selection_);
    });
    grid->addWidget(tableView_, 0, 0);

    // Shares the table's grid cell, centred over it. Mouse events pass through it to the table
    // beneath.
    emptyText_ = plainLabel(holder, QStringLiteral("emptyText"));
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setForegroundRole(QPalette::PlaceholderText);
    emptyText_->setAttribute(Qt::WA_TransparentForMouseEvents);
    grid->addWidget(emptyText_, 0, 0, Qt::AlignCenter);
    return holder;
}

// Page 0 of the stack is the placeholder and page 1 the record card; updateDetail switches between
// them.
QWidget* ConnectionsView::makeDetailPane() {
    detailStack_ = new QStackedWidget;
    detailStack_->setObjectName(QStringLiteral("detailPane"));
    auto* placeholder = plainLabel(detailStack_, QStringLiteral("detailPlaceholder"));
    placeholder->setText(
        QStringLiteral("Select a connection to see what happened to it. Double-click opens it in its own window."));
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setForegroundRole(QPalette::PlaceholderText);
    detailStack_->addWidget(placeholder);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(10, 6, 10, 6);
    headerRow->setSpacing(10);
    detailVerdict_ = plainLabel(content, QStringLiteral("detailVerdict"));
    QFont verdictFont = detailVerdict_->font();
    // The verdict is shown at 1.25 times the label's size in demi-bold.
    verdictFont.setPointSizeF(verdictFont.pointSizeF() * 1.25);
    verdictFont.setWeight(QFont::DemiBold);
    detailVerdict_->setFont(verdictFont);
    detailTitle_ = plainLabel(content, QStringLiteral("detailTitle"));
    detailNote_ = plainLabel(content, QStringLiteral("detailNote"));
    {
        // A capsule tinted with the accent colour, the note in it in the
        // caption size.
        QFont caption = detailNote_->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        detailNote_->setFont(caption);
        // The text in the colour made for text on the window: the selection's
        // own, deep enough to carry white, is too dark to read on the dark one.
        const QColor accent = palette().color(QPalette::Link);
        QColor tint = palette().color(QPalette::Highlight);
        tint.setAlphaF(0.12);
        // Half the capsule's height, so its ends are fully round: a 14 px caption with 2 px
        // padding above and below gives an 18 px capsule and a radius of 9.
        const int radius = (QFontMetrics(caption).height() + 4) / 2;
        detailNote_->setStyleSheet(
            QStringLiteral("QLabel#detailNote { color: %1; background-color: rgba(%2, %3, %4, %5); "
                           "border-radius: %6px; padding: 2px 8px; }")
                .arg(accent.name())
                .arg(tint.red())
                .arg(tint.green())
                .arg(tint.blue())
                .arg(tint.alphaF())
                .arg(radius));
        // Stays hidden until updateDetail gives it text.
        detailNote_->hide();
    }
    detailsToggle_ = new QCheckBox(QStringLiteral("Details"), content);
    detailsToggle_->setObjectName(QStringLiteral("detailsToggle"));
    detailsToggle_->setToolTip(QStringLiteral("Show how the connection travels: DNS, proxy, filters, route"));
    // Only writes the preference; applyDetailsPreference, called on its change, shows or hides the
    // path and resizes the pane.
    connect(detailsToggle_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setShowsFlowDetails(on); });
    auto* openWindow = new QPushButton(QStringLiteral("Open Window"), content);
    openWindow->setObjectName(QStringLiteral("openWindowButton"));
    connect(openWindow, &QPushButton::clicked, this, [this] {
        // Opens the record the detail pane shows, and only when an open-window callback was
        // supplied.
        if (auto record = selectedRecord(); record && options_.openWindow) options_.openWindow(*record);
    });
    headerRow->addWidget(detailVerdict_);
    headerRow->addWidget(detailTitle_);
    headerRow->addWidget(detailNote_);
    headerRow->addStretch(1);
    headerRow->addWidget(detailsToggle_);
    headerRow->addWidget(openWindow);
    column->addLayout(headerRow);

    auto* caption = new QLabel(QStringLiteral("PATH"), content);
    caption->setContentsMargins(10, 2, 10, 0);
    caption->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(caption);
    // Shown while the stage list is empty; showPathStages swaps it for the summary once stages
    // come.
    pathWaiting_ = new QLabel(QStringLiteral("Working out the path…"), content);
    pathWaiting_->setObjectName(QStringLiteral("pathWaiting"));
    pathWaiting_->setContentsMargins(10, 0, 10, 6);
    pathWaiting_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(pathWaiting_);
    pathSummary_ = new PathSummary(content);
    pathSummary_->setContentsMargins(10, 0, 10, 8);
    pathSummary_->hide();
    column->addWidget(pathSummary_);
    pathScroll_ = new QScrollArea(content);
    pathScroll_->setObjectName(QStringLiteral("pathScroll"));
    pathScroll_->setWidgetResizable(true);
    pathChain_ = new PathChain;
    pathChain_->setContentsMargins(8, 8, 8, 8);
    pathScroll_->setWidget(pathChain_);
    column->addWidget(pathScroll_, 1);
    // With a network, PathData works out each chosen record's stages and reports them through
    // stagesChanged. Without one, `path_` stays null and updateDetail builds the stages from the
    // record alone.
    if (options_.network) {
        path_ = new PathData(*options_.network, this);
        connect(path_, &PathData::stagesChanged, this, [this](const std::vector<PathStage>& stages) {
            showPathStages(stages);
        });
    }

    // The content column is handed to the card, which is tinted by the verdict in updateDetail.
    detailCard_ = new ResultCard(content, Palette::good());
    auto* cardHolder = new QWidget;
    auto* cardLayout = new QVBoxLayout(cardHolder);
    cardLayout->setContentsMargins(8, 8, 8, 8);
    cardLayout->addWidget(detailCard_);
    detailStack_->addWidget(cardHolder);
    return detailStack_;
}

// Saves the selection before the view acts on the press, for the double-click handler in
// makeTable.
bool ConnectionsView::eventFilter(QObject* watched, QEvent* event) {
    if (tableView_ && watched == tableView_->viewport() && event->type() == QEvent::MouseButtonPress)
        selectionAtPress_ = selection_;
    return QWidget::eventFilter(watched, event);
}

// The live preference may have changed while hidden. Showing always catches up with the history,
// then makes any pending first selection.
void ConnectionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    held_.alwaysFollows = preferences_.live();
    offerHistory(true);
    selectFirstIfDue();
}

// The history is taken when asked to catch up or when nothing holds the list, and only if it
// differs from the snapshot. The status and buttons are refreshed either way, so the newer-count
// button tracks arrivals while the list is held.
void ConnectionsView::offerHistory(bool catchUp) {
    const auto& history = model_.history();
    const bool takes = catchUp || !held_.isHeld();
    if (takes && held_.snapshot != history) {
        held_.catchUp(history);
        table_->setSnapshot(held_.snapshot);
    }
    updateChrome();
}

// When the history first turns non-empty and the options ask for a first selection,
// selectFirstIfDue takes over, and it catches up itself.
void ConnectionsView::historyChanged() {
    if (!didAutoSelect_ && options_.selectFirst && !model_.history().empty()) {
        selectFirstIfDue();
        return;
    }
    offerHistory(false);
}

// Runs at most once per view. Catching up first puts the history's front record into the snapshot
// before it is selected.
void ConnectionsView::selectFirstIfDue() {
    if (didAutoSelect_ || !options_.selectFirst || model_.history().empty()) return;
    didAutoSelect_ = true;
    offerHistory(true);
    setSelection({model_.history().front().id()});
}

void ConnectionsView::setAtTop(bool atTop) {
    // Only a change of top state is acted on, not every scroll step.
    if (atTop == held_.atTop) return;
    held_.atTop = atTop;
    offerHistory(false);
}

void ConnectionsView::tableSelectionChanged() {
    // Changes made by syncTableSelection or a row swap are skipped, so ids of rows the filter
    // hides are not dropped from `selection_`.
    if (applyingRows_) return;
    std::set<UUID> ids;
    for (const QModelIndex& index : tableView_->selectionModel()->selectedRows()) {
        ids.insert(table_->recordAt(static_cast<std::size_t>(index.row())).id());
    }
    // An unchanged set of ids does nothing more. A new one also tells the hold whether anything is
    // selected, since a selection can hold a list that is not live.
    if (ids == selection_) return;
    selection_ = std::move(ids);
    held_.hasSelection = !selection_.empty();
    offerHistory(false);
    updateDetail();
}

// Ids of rows not shown are kept and reappear selected when the filter shows them again.
void ConnectionsView::setSelection(const std::set<UUID>& ids) {
    selection_ = ids;
    held_.hasSelection = !selection_.empty();
    syncTableSelection();
    offerHistory(false);
    updateDetail();
}

// Shows the identifiers in `selection_` as the table's selected rows; those
// the table does not show stay chosen all the same.
void ConnectionsView::syncTableSelection() {
    QItemSelection rows;
    for (std::size_t row = 0; row < table_->shownCount(); ++row) {
        if (!selection_.contains(table_->recordAt(row).id())) continue;
        const QModelIndex index = table_->index(static_cast<int>(row), 0);
        rows.select(index, index);
    }
    // The select call emits selectionChanged; the flag keeps tableSelectionChanged from rebuilding
    // `selection_` out of the shown rows alone.
    applyingRows_ = true;
    tableView_->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    applyingRows_ = false;
}

std::vector<ConnectionRecord> ConnectionsView::records() const { return table_->records(); }

// Searches the snapshot, not the shown rows, so a chosen record the filter now hides still fills
// the detail pane. With several chosen, the first in snapshot order is shown.
std::optional<ConnectionRecord> ConnectionsView::selectedRecord() const {
    for (const auto& record : held_.snapshot) {
        if (selection_.contains(record.id())) return record;
    }
    return std::nullopt;
}

QString ConnectionsView::expression() const { return filterField_->text(); }

void ConnectionsView::setExpression(const QString& expression) { filterField_->setText(expression); }

// A parse error turns the field's text red and shows the error. A valid non-empty filter shows
// shown against total, e.g. "12 of 340". An empty filter hides the status.
void ConnectionsView::updateChrome() {
    const auto& history = model_.history();
    const bool failed = table_->parseError().has_value();
    QPalette fieldPalette = filterField_->palette();
    fieldPalette.setColor(QPalette::Text, failed ? Palette::bad() : palette().color(QPalette::Text));
    filterField_->setPalette(fieldPalette);
    if (failed) {
        filterStatus_->setText(*table_->parseError());
        filterStatus_->setStyleSheet(QStringLiteral("color: %1").arg(Palette::bad().name()));
        filterStatus_->show();
    } else if (!filterField_->text().isEmpty()) {
        filterStatus_->setText(QStringLiteral("%1 of %2").arg(table_->shownCount()).arg(held_.snapshot.size()));
        filterStatus_->setStyleSheet(QString());
        filterStatus_->setForegroundRole(QPalette::PlaceholderText);
        filterStatus_->show();
    } else {
        filterStatus_->clear();
        filterStatus_->hide();
    }

    // Counts how far the history is ahead of the held snapshot; the button hides at zero.
    const std::size_t newer = held_.newerCount(history);
    newerButton_->setVisible(newer >= 1);
    newerButton_->setText(QStringLiteral("%1 newer — Show").arg(newer));

    const bool live = preferences_.live();
    liveToggle_->setToolTip(live ? QStringLiteral("The list keeps updating, also while a row is selected or you scroll. "
                                                  "Turn off to hold it still while you read.")
                                 : QStringLiteral("The list holds still while you scroll down or select a row. New "
                                                  "connections wait behind the button."));
    pauseButton_->setText(held_.paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    pauseButton_->setToolTip(held_.paused ? QStringLiteral("Let the list update again")
                                          : QStringLiteral("Hold the list still until you resume"));
    presetsMenu_->findChild<QAction*>(QStringLiteral("clearFilter"))->setEnabled(!filterField_->text().isEmpty());

    const auto shown = table_->shownCount();
    exportButton_->setText(exporting_ ? QStringLiteral("Exporting…") : QStringLiteral("Export…"));
    exportButton_->setEnabled(!exporting_ && shown > 0);
    // A row booked for several flows exports as all of them, in one row.
    ConnectionExporter::Count count{static_cast<std::int64_t>(shown), 0};
    for (std::size_t row = 0; row < shown; ++row) count.connections += table_->recordAt(row).flows();
    exportButton_->setToolTip(ConnectionExporter::buttonTooltip(count));

    QString empty;
    // The admin restriction wins over an empty history, which wins over a filter that matches
    // nothing. No text shows while the table is still deriving its rows.
    if (model_.status() && !model_.status()->historyAllowed) {
        empty = QStringLiteral("The connection history is only visible to administrators.");
    } else if (history.empty()) {
        empty = QStringLiteral("No connections yet.");
    } else if (shown == 0 && !table_->deriving()) {
        empty = QStringLiteral("Nothing matches the filter.");
    }
    emptyText_->setText(empty);
    emptyText_->setVisible(!empty.isEmpty());
    // Every chrome refresh also refreshes the detail pane, so a held or released list keeps it
    // current.
    updateDetail();
}

// With nothing chosen in the snapshot, the path data is cleared and the placeholder is shown.
// Otherwise the card is toned by the verdict: deny is bad, and every other verdict shows as
// Allowed.
void ConnectionsView::updateDetail() {
    const auto record = selectedRecord();
    if (!record) {
        if (path_) path_->clearRecord();
        detailStack_->setCurrentIndex(0);
        fitDetailPane();
        return;
    }
    const bool denied = record->verdict == Verdict::deny;
    const QColor tone = denied ? Palette::bad() : Palette::good();
    detailCard_->setTone(tone);
    detailVerdict_->setText(denied ? QStringLiteral("Denied") : QStringLiteral("Allowed"));
    detailVerdict_->setStyleSheet(QStringLiteral("color: %1").arg(tone.name()));
    detailTitle_->setText(shownText(ConnectionTexts::connectionTitle(record->flow)));
    QString note = shownText(ConnectionTexts::resultNote(*record));
    // A record with a non-zero flow count gets its flows text after a middle dot.
    if (record->flowCount) note += QStringLiteral(" · ") + ConnectionsTableModel::flowsText(*record);
    detailNote_->setText(note);
    detailNote_->setVisible(!detailNote_->text().isEmpty());
    // With PathData the stages come later through stagesChanged; without it they are computed and
    // shown at once.
    if (path_) {
        path_->setRecord(*record);
    } else {
        showPathStages(PathStages::withoutNetworkProbe(*record));
    }
    detailStack_->setCurrentIndex(1);
    fitDetailPane();
}

void ConnectionsView::showPathStages(const std::vector<PathStage>& stages) {
    // No stages: the record's path is still being worked out.
    pathWaiting_->setVisible(stages.empty());
    pathSummary_->setVisible(!stages.empty());
    pathSummary_->setStages(stages);
    pathChain_->setStages(stages);
}

void ConnectionsView::applyDetailsPreference() {
    const bool details = preferences_.showsFlowDetails();
    detailsToggle_->setChecked(details);
    // The full path chain appears only with details on; the summary above it stays either way.
    pathScroll_->setVisible(details);
    fitDetailPane();
}

void ConnectionsView::fitDetailPane() {
    // Tall with details on, chosen connection or not: a pane that grew and
    // shrank with each click would move the rows under the pointer.
    const bool expanded = preferences_.showsFlowDetails();
    // Sizes are only changed when the details preference flips, so the user's own splitter drag
    // survives other detail updates.
    if (expanded == paneExpanded_) return;
    paneExpanded_ = expanded;
    if (expanded) {
        detailStack_->setMinimumHeight(250);
        detailStack_->setMaximumHeight(QWIDGETSIZE_MAX);
        // The pane gets 370 px and the list the rest, at least 200: in an 800 px splitter that is
        // 430 and 370.
        splitter_->setSizes({qMax(200, splitter_->height() - 370), 370});
    } else {
        detailStack_->setFixedHeight(compactPaneHeight);
        // The fixed height alone left the tall pane's share of the splitter
        // empty below it: the list takes it back.
        splitter_->setSizes({qMax(200, splitter_->height() - splitter_->handleWidth() - compactPaneHeight),
                             compactPaneHeight});
    }
    // The list changed height under the chosen row, which stays in sight.
    QTimer::singleShot(0, this, [this] {
        for (std::size_t row = 0; row < table_->shownCount(); ++row) {
            if (!selection_.contains(table_->recordAt(row).id())) continue;
            tableView_->scrollTo(table_->index(static_cast<int>(row), 0));
            return;
        }
    });
}

// Returns chosen records in table order, and only those the table shows.
std::vector<ConnectionRecord> ConnectionsView::chosen(const std::set<UUID>& ids) const {
    std::vector<ConnectionRecord> picked;
    for (std::size_t row = 0; row < table_->shownCount(); ++row) {
        if (ids.contains(table_->recordAt(row).id())) picked.push_back(table_->recordAt(row));
    }
    return picked;
}

// Returns null when no chosen record is shown. Rule scopes are offered for the first flow but each
// rule action applies to every chosen flow; actions capture their flows by value.
std::unique_ptr<QMenu> ConnectionsView::rowMenu(const std::set<UUID>& ids) {
    const auto records = chosen(ids);
    if (records.empty()) return nullptr;
    std::vector<Flow> flows;
    for (const auto& record : records) flows.push_back(record.flow);
    const Flow first = flows.front();

    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    menu->addAction(shownText(ConnectionTexts::menuHeader(flows)))->setEnabled(false);
    for (const Verdict verdict : {Verdict::allow, Verdict::deny}) {
        auto* sub = menu->addMenu(verdict == Verdict::allow ? QStringLiteral("Allow") : QStringLiteral("Deny"));
        for (const auto scope : availableScopes(first)) {
            sub->addAction(shownText(label(scope, first)), this,
                           [this, verdict, scope, flows] { ConnectionRules::add(model_, verdict, scope, flows); });
        }
    }
    menu->addSeparator();
    // Opening details and starting a capture are offered only for a single record; the filter
    // actions use the first flow.
    if (records.size() == 1) {
        const ConnectionRecord record = records.front();
        menu->addAction(QStringLiteral("Open Details"), this, [this, record] {
            if (options_.openWindow) options_.openWindow(record);
        });
        auto* capture = menu->addMenu(QStringLiteral("Record Next Connections"));
        capture->addAction(QStringLiteral("Of This App"), this, [this, first] { model_.startCapture(first, false); });
        capture->addAction(QStringLiteral("Of This App to This Destination"), this,
                           [this, first] { model_.startCapture(first, true); });
    }
    menu->addAction(QStringLiteral("Filter by This App"), this,
                    [this, first] { setExpression(qs(ConnectionTexts::filterByApp(first))); });
    menu->addAction(QStringLiteral("Filter by This Destination"), this,
                    [this, first] { setExpression(qs(ConnectionTexts::filterByDestination(first))); });
    return menu;
}

// Does nothing without an open-window callback; otherwise opens the shown chosen records in table
// order, at most `maxOpenedWindows`.
void ConnectionsView::openChosen(const std::set<UUID>& ids) {
    if (!options_.openWindow) return;
    auto records = chosen(ids);
    if (records.size() > maxOpenedWindows) records.resize(maxOpenedWindows);
    for (const auto& record : records) options_.openWindow(record);
}

void ConnectionsView::exportShown() {
    // A second press while exporting does nothing.
    if (exporting_) return;
    // What the table shows at the press, whatever arrives meanwhile.
    const auto shown = records();
    exporting_ = true;
    updateChrome();
    // The completion holds a QPointer, so it does nothing if the view is gone by the time the
    // export ends.
    ConnectionExporter::run(this, shown, expression(), options_.exporting, [self = QPointer<ConnectionsView>(this)] {
        if (!self) return;
        self->exporting_ = false;
        self->updateChrome();
    });
}

// The button is hidden while the model has no capture. The menu is rebuilt from scratch on each
// change: a stop action while recording, otherwise a save action enabled once any bytes or
// connections were recorded, then a disabled status line.
void ConnectionsView::updateCaptureMenu() {
    const auto& capture = model_.capture();
    captureButton_->setVisible(capture.has_value());
    if (!capture) return;
    QMenu* menu = captureButton_->menu();
    menu->clear();
    captureButton_->setText(qs(ConnectionTexts::captureMenuTitle(*capture)));
    if (capture->state == CaptureStatus::State::running) {
        menu->addAction(QStringLiteral("Stop Recording"), this, [this] { model_.stopCapture(); });
    } else {
        auto* save = menu->addAction(QStringLiteral("Save Capture…"), this, &ConnectionsView::saveCapture);
        save->setEnabled(capture->bytes != 0 || capture->connections != 0);
    }
    menu->addAction(qs(ConnectionTexts::captureStatusLine(*capture)))->setEnabled(false);
}

// Needs an executor. The capture file is fetched from the model's client there and handed back on
// the GUI thread.
void ConnectionsView::saveCapture() {
    if (!options_.executor) return;
    GuiThread::deliver<platformkit::Bytes>(
        options_.executor, model_.client().captureFile(), this, [this](GuiThread::Outcome<platformkit::Bytes> outcome) {
            // A failed fetch, a missing value and an empty file all show the same message.
            if (!outcome.succeeded() || !outcome.value || outcome.value->empty()) {
                localCaptureMessage_ = QStringLiteral("There is no finished capture to save.");
                showCaptureMessage();
                return;
            }
            // The name carries the first ten characters of the current date's ISO form, its date
            // part.
            const QString suggested = QStringLiteral("Tervanquil capture %1.pcapng")
                                          .arg(qs(formatISODate(currentDate()).substr(0, 10)));
            // A chooser from the options takes the place of the save dialog; an empty dialog
            // result means the user cancelled, and nothing is written.
            const auto path = options_.chooseCaptureFile
                                  ? options_.chooseCaptureFile(this, suggested)
                                  : [&]() -> std::optional<QString> {
                                        const QString chosen = QFileDialog::getSaveFileName(
                                            this, QStringLiteral("Save Capture"), suggested);
                                        if (chosen.isEmpty()) return std::nullopt;
                                        return chosen;
                                    }();
            if (!path) return;
            const auto& bytes = *outcome.value;
            try {
                // Written atomically with owner-only permission modes 0600 and 0700; a thrown
                // error's text is shown as a capture message.
                orv::writeFileAtomically(path->toStdString(),
                                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                         0600, 0700);
            } catch (const std::exception& failure) {
                localCaptureMessage_ = QString::fromStdString(failure.what());
                showCaptureMessage();
            }
        });
}

void ConnectionsView::showCaptureMessage() {
    // A message raised in this view takes precedence over the model's; with neither, nothing is
    // shown.
    const auto message = localCaptureMessage_ ? localCaptureMessage_ : model_.captureMessage();
    if (!message) return;
    // A message already on screen is replaced by the new one.
    if (captureAlert_) captureAlert_->deleteLater();
    captureAlert_ = new QMessageBox(QMessageBox::Information, QStringLiteral("Recording"),
                                    *message + QStringLiteral("\n\n") + QString::fromUtf8(ConnectionTexts::captureNote),
                                    QMessageBox::Ok, this);
    captureAlert_->setObjectName(QStringLiteral("captureAlert"));
    captureAlert_->setTextFormat(Qt::PlainText);
    captureAlert_->setWindowModality(Qt::WindowModal);
    // Closing the alert clears both messages, so the same one is not shown again.
    connect(captureAlert_, &QMessageBox::finished, this, [this] {
        captureAlert_ = nullptr;
        localCaptureMessage_.reset();
        model_.clearCaptureMessage();
    });
    captureAlert_->setAttribute(Qt::WA_DeleteOnClose);
    // open shows it window-modal without blocking this call; WA_DeleteOnClose frees it once
    // closed.
    captureAlert_->open();
}

} // namespace tervanquil
