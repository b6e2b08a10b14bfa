/*
 * Serves the Applications table's cells from a vector of AppRow that setRows swaps in whole, with
 * a model reset around the swap. Qt::UserRole (sortRole) yields each column's sort key for the
 * view's proxy, and runningRole yields the row's running flag for any column. Display, tooltip,
 * font and colour roles turn the row's catalogue entry into text through shownText, with empty
 * text for zero counts. The Setting column is the only editable one: its edit value is the
 * setting's rank, and setData hands a chosen setting to onChoose instead of storing it.
 */
#include "ApplicationsTableModel.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QPalette>

#include "TervanquilApp/Applications/ApplicationsView.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {
namespace {

// Names, identifiers and notes come from the programs themselves.
QString text(const std::string& value) { return shownText(value); }

// Secondary columns take the placeholder colour of the current application palette, read on every
// call, so a palette change shows on the next repaint.
QColor secondary() { return QGuiApplication::palette().color(QPalette::PlaceholderText); }

// Forces the tooltip to be read as rich text, with the value escaped, so an
// identifier that looks like markup is shown as it is.
QString plainTooltip(const std::string& value) {
    return "<p style='white-space:pre'>" + text(value).toHtmlEscaped() + "</p>";
}

} // namespace

// The reset tells every attached view and proxy that all rows and indexes are gone, which also
// drops their persistent editors and selection; callers must reopen and reselect afterwards.
void ApplicationsTableModel::setRows(std::vector<AppRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// A table model has no children: only the invisible root, an invalid parent, has rows.
int ApplicationsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ApplicationsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ApplicationsView::columnCount;
}

// Checks run in order, so a distribution program reports "Distribution" even when it also has a
// team. A program without a team whose id equals its path reports "unsigned".
QString ApplicationsTableModel::developer(const KnownApp& app) {
    if (app.isApple) return QStringLiteral("Distribution");
    if (app.teamID) return text(*app.teamID);
    // A packaged program is known by its package, any other by its path.
    if (app.id != app.path) return QStringLiteral("Vendor package");
    return QStringLiteral("unsigned");
}

QString ApplicationsTableModel::relative(Date date, Date now) {
    using namespace std::chrono;
    // Positive when date lies before now, so a past date reads "… ago" and a future one "in …".
    const auto difference = duration_cast<seconds>(now - date).count();
    const bool past = difference >= 0;
    const long long magnitude = past ? difference : -difference;
    struct Unit { long long seconds; const char* name; };
    // Seconds per unit, largest first, with a 365-day year and a 30-day month. The first unit that
    // fits the magnitude wins and the count is rounded down, so 5400 seconds gives "1 hour", not
    // "1.5 hours".
    static constexpr Unit units[] = {{31536000, "year"}, {2592000, "month"}, {604800, "week"},
                                     {86400, "day"},     {3600, "hour"},     {60, "minute"}, {1, "second"}};
    if (magnitude == 0) return QStringLiteral("now");
    // Example: a date 300 seconds back skips year through hour because 300 is below 3600, stops at
    // minute with 300 / 60 = 5, and returns "5 minutes ago"; a date 3600 seconds ahead returns "in
    // 1 hour".
    for (const auto& unit : units) {
        if (magnitude < unit.seconds) continue;
        const long long count = magnitude / unit.seconds;
        QString amount = QString::number(count) + ' ' + unit.name + (count == 1 ? "" : "s");
        return past ? amount + " ago" : "in " + amount;
    }
    return QStringLiteral("now");
}

QVariant ApplicationsTableModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes past the current rows, since a view can still ask about an index from before
    // the last reset.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const AppRow& row = rows_[static_cast<std::size_t>(index.row())];
    const KnownApp& app = row.app;
    const int column = index.column();

    if (role == sortRole) {
        switch (column) {
        case ApplicationsView::application: return text(app.name);
        case ApplicationsView::developer: return developer(app);
        case ApplicationsView::lastConnection:
            // The Last connection column sorts by lastActivity(), while its displayed text comes
            // from lastConnection, so a row without a connection still takes a place in the order.
            return static_cast<qlonglong>(app.lastActivity().time_since_epoch().count());
        case ApplicationsView::hits: return static_cast<qlonglong>(app.hits);
        case ApplicationsView::denied: return static_cast<qlonglong>(app.denied);
        // The Setting column sorts by the same rank that its picker shows as an index.
        case ApplicationsView::setting: return rank(row.setting);
        case ApplicationsView::notes: return text(row.note);
        }
        return {};
    }
    // Returned for every column, so the delegate painting the name can ask on the name cell
    // itself.
    if (role == runningRole) return row.running;

    switch (column) {
    case ApplicationsView::application:
        if (role == Qt::DisplayRole) return text(app.name);
        if (role == Qt::ToolTipRole) return plainTooltip(app.id);
        if (role == Qt::DecorationRole) return row.icon;
        if (role == Qt::FontRole) {
            QFont font;
            font.setWeight(QFont::Medium);
            return font;
        }
        break;
    case ApplicationsView::developer:
        if (role == Qt::DisplayRole) return developer(app);
        if (role == Qt::ForegroundRole) return secondary();
        break;
    case ApplicationsView::lastConnection:
        if (role == Qt::DisplayRole)
            return app.lastConnection ? relative(*app.lastConnection, now ? now() : currentDate()) : QString();
        if (role == Qt::ForegroundRole) return secondary();
        break;
    case ApplicationsView::hits:
        // A zero count shows as an empty cell rather than "0", so rows with activity stand out;
        // the Denied column does the same.
        if (role == Qt::DisplayRole) return app.hits == 0 ? QString() : QString::number(app.hits);
        if (role == Qt::ForegroundRole) return secondary();
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case ApplicationsView::denied:
        if (role == Qt::DisplayRole) return app.denied == 0 ? QString() : QString::number(app.denied);
        if (role == Qt::ForegroundRole) return Palette::bad();
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
        if (role == Qt::FontRole) {
            QFont font;
            font.setWeight(QFont::DemiBold);
            return font;
        }
        break;
    case ApplicationsView::setting:
        // Only the edit role is served here; the persistent picker draws the cell, so it has no
        // display text.
        if (role == Qt::EditRole) return rank(row.setting);
        break;
    case ApplicationsView::notes:
        if (role == Qt::DisplayRole) return text(row.note);
        if (role == Qt::ForegroundRole) return secondary();
        break;
    }
    return {};
}

QVariant ApplicationsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // One title per column, in column order; the bounds check below keeps section inside this
    // array.
    static const char* titles[] = {"Application", "Developer", "Last connection", "Hits", "Denied", "Setting", "Notes"};
    if (section < 0 || section >= ApplicationsView::columnCount) return {};
    return QString::fromLatin1(titles[section]);
}

Qt::ItemFlags ApplicationsTableModel::flags(const QModelIndex& index) const {
    auto flags = QAbstractTableModel::flags(index);
    // Only the Setting column is editable, which lets its persistent picker commit through
    // setData.
    if (index.column() == ApplicationsView::setting) flags |= Qt::ItemIsEditable;
    return flags;
}

bool ApplicationsTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only an edit of the Setting column is accepted; any other cell or role returns false and
    // leaves the model unchanged.
    if (!index.isValid() || index.column() != ApplicationsView::setting || role != Qt::EditRole) return false;
    const AppRow& row = rows_[static_cast<std::size_t>(index.row())];
    const int choice = value.toInt();
    // 0, 1 and 2 are the picker's "No Setting", "Allow" and "Deny" entries, cast straight to
    // AppSetting below; any other value is refused.
    if (choice < 0 || choice > 2) return false;
    // A copy, so the program stays usable even if the callback leads to setRows replacing rows_
    // while it runs.
    const KnownApp app = row.app;
    // The picker goes back to what the rules say until the filter's rules
    // come back changed.
    Q_EMIT dataChanged(index, index, {Qt::EditRole});
    // Nothing is stored here; without a callback the choice is lost, and the picker shows the
    // rules' setting again.
    if (onChoose) onChoose(app, static_cast<AppSetting>(choice));
    return true;
}

} // namespace tervanquil
