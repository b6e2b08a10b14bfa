/*
 * Keeps its own copy of the FilterModel's rule list and mirrors each rulesChanged as row removals
 * and insertions. Views therefore keep their selection and per-row index widgets, and a full reset
 * happens only when surviving rules change order. data answers display text, tool tips, font, icon
 * and colour per column, plus idRole for every column and verdictRole for the action column. The
 * action column has no display text.
 */
#include "TervanquilApp/Rules/RulesTableModel.hpp"

#include <algorithm>

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QStyle>
#include <QTextDocument>

#include "AppShellKit/Symbols.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"

namespace tervanquil {

namespace {

// Rule values name programs and hosts, and rules come from files too.
QString text(const std::string& value) { return shownText(value); }

// Labels for the Source column, one per origin.
QString sourceText(RuleOrigin origin) {
    switch (origin) {
    case RuleOrigin::baseline: return QStringLiteral("Default");
    case RuleOrigin::user: return QStringLiteral("You");
    case RuleOrigin::managed: return QStringLiteral("Managed (locked)");
    }
    return {};
}

// Theme icons fall back to style icons when the theme lacks them. Managed rules use the app's lock
// symbol.
QIcon sourceIcon(RuleOrigin origin) {
    switch (origin) {
    case RuleOrigin::baseline:
        return QIcon::fromTheme(QStringLiteral("security-high-symbolic"),
                                QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    case RuleOrigin::user:
        return QIcon::fromTheme(QStringLiteral("avatar-default-symbolic"),
                                QApplication::style()->standardIcon(QStyle::SP_DirHomeIcon));
    case RuleOrigin::managed: return appshell::symbolIcon(appshell::Symbol::lockFill);
    }
    return {};
}

// The four-iterator std::equal also requires equal lengths, and it compares ids only, not rule
// contents.
bool sameIDs(const std::vector<Rule>& a, const std::vector<Rule>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Rule& x, const Rule& y) { return x.id == y.id; });
}

// A linear scan. follow calls it once per row of each list.
bool holds(const std::vector<Rule>& rules, const UUID& id) {
    return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.id == id; });
}

} // namespace

RulesTableModel::RulesTableModel(FilterModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model), rules_(model.rules()) {
    connect(&model_, &FilterModel::rulesChanged, this, &RulesTableModel::follow);
}

void RulesTableModel::follow() {
    // Example of the removal pass: rules_ [A,B,C] and next [A,C] remove only row 1 (B), and the
    // row indices above it are untouched.
    const std::vector<Rule>& next = model_.rules();
    // Rows that left, from the bottom up so the indices stay right.
    for (int row = static_cast<int>(rules_.size()) - 1; row >= 0; --row) {
        if (holds(next, rules_[row].id)) continue;
        beginRemoveRows({}, row, row);
        rules_.erase(rules_.begin() + row);
        endRemoveRows();
    }
    // Rows that came, at their place, as long as the kept rows stayed in order.
    std::vector<Rule> kept;
    std::copy_if(next.begin(), next.end(), std::back_inserter(kept), [&](const Rule& rule) { return holds(rules_, rule.id); });
    // After removal, rules_ holds exactly the kept ids. If next lists them in another order, e.g.
    // rules_ [A,B] and next [B,A], the row-by-row insertion below cannot work.
    if (!sameIDs(kept, rules_)) {
        // Reordered: nothing to carry over row by row.
        beginResetModel();
        rules_ = next;
        endResetModel();
        return;
    }
    // Example: rules_ [A,C] and next [A,B,C]. Row 0 matches, row 1 finds C instead of B and
    // inserts B, and row 2 then matches C.
    for (int row = 0; row < static_cast<int>(next.size()); ++row) {
        if (row < static_cast<int>(rules_.size()) && rules_[row].id == next[row].id) continue;
        beginInsertRows({}, row, row);
        rules_.insert(rules_.begin() + row, next[row]);
        endInsertRows();
    }
    // The ids now match row for row, but kept rules may have new contents, hence the copy and the
    // dataChanged over every cell.
    rules_ = next;
    if (!rules_.empty()) Q_EMIT dataChanged(index(0, 0), index(static_cast<int>(rules_.size()) - 1, columnCount_ - 1));
}

int RulesTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

int RulesTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant RulesTableModel::data(const QModelIndex& index, int role) const {
    // Guards against an index from before a removal.
    if (!index.isValid() || index.row() >= static_cast<int>(rules_.size())) return {};
    const Rule& rule = rules_[index.row()];
    const QString note = rule.note ? text(*rule.note) : QString();
    // Tool tips take markup when a text looks like it; a note never does.
    const QString noteTip = note.isEmpty() ? QString() : Qt::convertFromPlainText(note, Qt::WhiteSpaceNormal);
    // Answered before the column switch, so any cell of a row yields its rule id.
    if (role == idRole) return text(rule.id.string());
    switch (index.column()) {
    case action:
        // The cell shows a VerdictLabel; the text is for tests and screen readers.
        if (role == verdictRole) return static_cast<int>(rule.verdict);
        if (role == Qt::AccessibleTextRole) return rule.verdict == Verdict::allow ? QStringLiteral("Allow") : QStringLiteral("Deny");
        break;
    case app:
        if (role == Qt::DisplayRole) return text(summary(rule.app));
        if (role == Qt::ToolTipRole) return noteTip;
        if (role == Qt::FontRole) {
            QFont font;
            font.setWeight(QFont::Medium);
            return font;
        }
        break;
    case destination:
        if (role == Qt::DisplayRole) return text(destinationSummary(rule));
        break;
    case RulesTableModel::note:
        if (role == Qt::DisplayRole) return note;
        if (role == Qt::ToolTipRole) return noteTip;
        break;
    case duration:
        if (role == Qt::DisplayRole) return text(durationSummary(rule));
        break;
    case source:
        if (role == Qt::DisplayRole) return sourceText(rule.origin);
        if (role == Qt::DecorationRole) return sourceIcon(rule.origin);
        break;
    default: break;
    }
    // Reached only by roles the column switch did not answer. It greys the three secondary
    // columns.
    if (role == Qt::ForegroundRole && (index.column() == RulesTableModel::note || index.column() == duration ||
                                       index.column() == source)) {
        return QApplication::palette().brush(QPalette::PlaceholderText);
    }
    return {};
}

QVariant RulesTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Sections outside 0..columnCount_-1 return an empty QVariant.
    static const char* const titles[] = {"Action", "App", "Destination", "Note", "Duration", "Source"};
    return section >= 0 && section < columnCount_ ? QString::fromLatin1(titles[section]) : QVariant();
}

} // namespace tervanquil
