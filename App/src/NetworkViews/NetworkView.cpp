/*
 * Shows the held network reading as titled tables in a scroll area. Above it sit the read time, a
 * Refresh button and a report button, and an overlay covers the area until a first reading exists.
 * NetworkModel's inventory, loading and loaded signals drive showInventory and showState.
 * FilterModel's status, reachability and error signals rebuild the tables only when the own
 * filter's shown state changes. Showing the view asks the model to refresh if its reading is
 * stale.
 */
#include "TervanquilApp/NetworkViews/NetworkView.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/NetworkViews/InventoryTables.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void secondary(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget.setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One cell: one line, shortened in the middle when its column is too narrow,
// the whole text in its hover help and selectable.
class CellLabel : public QLabel {
public:
    // The full text is kept for the tooltip, the accessible name and the "fullText" property. The
    // shown text may be shortened by elide.
    CellLabel(QString text, const QString& column, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setToolTip(full_);
        setAccessibleName(column + QStringLiteral(": ") + full_);
        setProperty("fullText", full_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setText(shown());
    }

    QSize sizeHint() const override {
        // The preferred width fits the full text plus two pixels, so an unconstrained cell is not
        // shortened.
        return {fontMetrics().horizontalAdvance(shown()) + 2, QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        // The minimum is the full width or six average characters, whichever is smaller, e.g. 42
        // pixels at an average of 7. This lets a grid squeezed narrow shrink its cells.
        return {qMin(sizeHint().width(), fontMetrics().averageCharWidth() * 6), QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // An empty cell is a space, so the row keeps its height.
    QString shown() const { return full_.isEmpty() ? QStringLiteral(" ") : full_; }
    // The text is shortened in the middle to the current width, and setText runs only when the
    // shortened text differs from the shown one.
    void elide() {
        const QString text = fontMetrics().elidedText(shown(), Qt::ElideMiddle, width());
        if (text != QLabel::text()) setText(text);
    }

    QString full_;
};

// One titled table: title, note, then the grid or the empty text.
QWidget* inventorySection(const InventoryTables::Table& table, QWidget* parent) {
    // The section's object name is the table's title, so each section can be found by title.
    auto* section = new QWidget(parent);
    section->setObjectName(qs(table.title));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* title = plainLabel(qs(table.title), section);
    title->setObjectName(QStringLiteral("title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);

    if (table.note) {
        auto* note = plainLabel(qs(*table.note), section);
        note->setObjectName(QStringLiteral("note"));
        note->setWordWrap(true);
        secondary(*note);
        column->addWidget(note);
    }

    // A table without rows shows its empty text instead of a grid and returns early.
    if (table.rows.empty()) {
        column->addSpacing(2);
        auto* empty = plainLabel(qs(table.empty), section);
        empty->setObjectName(QStringLiteral("empty"));
        secondary(*empty);
        column->addWidget(empty);
        return section;
    }

    auto* grid = new QWidget(section);
    grid->setObjectName(QStringLiteral("grid"));
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(16);
    cells->setVerticalSpacing(3);
    // Row 0 holds the headers and row 1 the divider, which spans every column; data rows start at
    // row 2.
    const int columns = static_cast<int>(table.columns.size());
    for (int i = 0; i < columns; ++i) {
        auto* header = plainLabel(qs(table.columns[i]), grid);
        header->setObjectName(QStringLiteral("header"));
        QFont caption = header->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        caption.setCapitalization(QFont::SmallCaps);
        caption.setWeight(QFont::Medium);
        header->setFont(caption);
        secondary(*header);
        cells->addWidget(header, 0, i, Qt::AlignLeft | Qt::AlignBaseline);
    }
    auto* divider = new QFrame(grid);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    cells->addWidget(divider, 1, 0, 1, columns);
    for (int row = 0; row < static_cast<int>(table.rows.size()); ++row) {
        for (int i = 0; i < columns; ++i) {
            // Each row is indexed by column position, so it must hold at least as many cells as
            // there are columns.
            auto* cell = new CellLabel(shownText(table.rows[row][i]), qs(table.columns[i]), grid);
            cell->setObjectName(QStringLiteral("cell"));
            cells->addWidget(cell, row + 2, i, Qt::AlignLeft | Qt::AlignBaseline);
        }
    }
    // The columns take what they need; the space left stays on the right.
    cells->setColumnStretch(columns, 1);
    column->addWidget(grid);
    return section;
}

} // namespace

NetworkView::NetworkView(NetworkModel& network, FilterModel& model, QWidget* parent)
    : QWidget(parent), network_(network), model_(model) {
    setObjectName(QStringLiteral("networkView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    readTime_ = plainLabel(QString(), this);
    readTime_->setObjectName(QStringLiteral("readTime"));
    secondary(*readTime_);
    auto* trailing = new QWidget(this);
    auto* buttons = new QHBoxLayout(trailing);
    buttons->setContentsMargins(0, 0, 0, 0);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), trailing);
    refresh_->setObjectName(QStringLiteral("refresh"));
    connect(refresh_, &QPushButton::clicked, this, [this] { network_.refresh(); });
    buttons->addWidget(refresh_);
    // The report button reads the filter model's history only when asked, not when it is built.
    auto* report = new ReportButton([this] { return model_.history(); }, QString(), trailing);
    report->setObjectName(QStringLiteral("report"));
    buttons->addWidget(report);
    layout->addWidget(new SectionBar(readTime_, trailing, this));

    auto* area = new QWidget(this);
    auto* stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(area);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scroll area takes this parentless widget when setWidget is called below.
    auto* content = new QWidget;
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(14, 14, 14, 14);
    column_->setSpacing(18);
    notes_ = plainLabel(QString(), content);
    notes_->setObjectName(QStringLiteral("probeNotes"));
    notes_->setWordWrap(true);
    secondary(*notes_);
    column_->addWidget(notes_);
    tables_ = new QWidget(content);
    tables_->setObjectName(QStringLiteral("tables"));
    auto* tableColumn = new QVBoxLayout(tables_);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(18);
    column_->addWidget(tables_);
    column_->addStretch(1);
    scroll->setWidget(content);
    stack->addWidget(scroll, 0, 0);
    // The overlay shares the scroll area's grid cell and lets mouse events through, so the area
    // beneath still scrolls.
    overlay_ = plainLabel(QStringLiteral("Reading the network setup…"), area);
    overlay_->setObjectName(QStringLiteral("overlay"));
    secondary(*overlay_);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(overlay_, 0, 0, Qt::AlignCenter);
    layout->addWidget(area, 1);

    connect(&network_, &NetworkModel::inventoryChanged, this, [this] {
        showInventory();
        showState();
    });
    // The own filter's row follows the filter: there once it has answered
    // or been tried, on while it answers, off while it does not.
    const auto followFilter = [this] {
        if (ownFilterState() != ownFilterShown_) showInventory();
    };
    connect(&model_, &FilterModel::statusChanged, this, followFilter);
    connect(&model_, &FilterModel::reachableChanged, this, followFilter);
    connect(&model_, &FilterModel::lastErrorChanged, this, followFilter);
    connect(&network_, &NetworkModel::loadingChanged, this, [this] { showState(); });
    connect(&network_, &NetworkModel::loadedChanged, this, [this] { showState(); });
    showInventory();
    showState();
}

// count() - 1 is the stretch's index. With notes, tables and the stretch in place it is 2, so a
// section lands just before the stretch.
void NetworkView::addTrailingSection(QWidget* section) {
    // Before the stretch that keeps the column at the top.
    column_->insertWidget(column_->count() - 1, section);
}

// A format without seconds gets ":ss" after its first "mm", so "h:mm AP" becomes "h:mm:ss AP". A
// format without "mm" is replaced by "HH:mm:ss". Before the first reading the time is ignored.
QString NetworkView::readText(bool loaded, const QDateTime& gathered) {
    if (!loaded) return QStringLiteral("Reading…");
    // The locale's own time style, always with seconds, never a date.
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1Char('s'))) {
        const auto minutes = format.indexOf(QStringLiteral("mm"));
        if (minutes >= 0) format.insert(minutes + 2, QStringLiteral(":ss"));
        else format = QStringLiteral("HH:mm:ss");
    }
    return QStringLiteral("Read ") + locale.toString(gathered.toLocalTime().time(), format);
}

// Every show asks for a refresh, but refreshIfNeeded returns at once while the reading is fresh.
void NetworkView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    network_.refreshIfNeeded();
}

void NetworkView::showInventory() {
    auto* layout = tables_->layout();
    // The old sections and their widgets are deleted before the new ones are added.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The filter's own status stands for it where the listing cannot show
    // its hooks (an ordinary user may not list the packet filters).
    NetworkInventory inventory = network_.inventory();
    // The recorded state is what followFilter compares against later.
    ownFilterShown_ = ownFilterState();
    if (ownFilterShown_) NetworkProbe::addOwnFilter(inventory, *ownFilterShown_);
    for (const auto& table : InventoryTables::all(inventory, network_.packetFiltersNeedRoot(), network_.servicesNotListed())) {
        layout->addWidget(inventorySection(table, tables_));
    }
    QStringList notes;
    for (const auto& note : network_.notes()) notes << qs(note);
    notes_->setText(notes.join(QLatin1Char('\n')));
    notes_->setVisible(!notes.isEmpty());
}

std::optional<bool> NetworkView::ownFilterState() const {
    // Known once it has answered or been tried: a filter down since the
    // start is installed and stopped as often as not, and that is no
    // computer without a content filter.
    if (!model_.status() && !model_.lastError()) return std::nullopt;
    // With a status or an error known, this is true only when the filter is reachable and has a
    // status. An error alone gives false.
    return model_.reachable() && model_.status();
}

void NetworkView::showState() {
    // The model's time point is converted to milliseconds since its clock's epoch for QDateTime.
    const auto gathered = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(network_.inventory().gathered.time_since_epoch())
            .count());
    readTime_->setText(readText(network_.loaded(), gathered));
    // Refresh is disabled while a gathering runs, and the overlay shows until the first reading
    // has been stored.
    refresh_->setEnabled(!network_.loading());
    overlay_->setVisible(!network_.loaded());
}

} // namespace tervanquil
