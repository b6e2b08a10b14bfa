/*
 * A Qt table model whose rows are pointers into a shared snapshot of connection records.
 * setSnapshot, setExpression and setNewestFirst each call rederive. rederive filters and
 * time-sorts the snapshot on the GUI thread when the snapshot is small, and on a worker, one pass
 * at a time, when it is large. diff turns each pass's order into removed and inserted runs, or a
 * reset, against the shown rows. apply emits the matching model signals and keeps the snapshot the
 * rows point into alive. The generations pending_ and applied_ tie worker results to the rows they
 * were computed against. Filter results that depend on the record alone are cached by record id
 * for the next pass.
 */
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <QDateTime>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>

#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// More runs than this and one reset is cheaper than many small signals.
constexpr std::size_t maxRuns = 64;

// Freeing ten thousand records costs the GUI thread about a millisecond, more
// than applying their rows: the last holder of a large snapshot lets a worker
// free it.
constexpr std::size_t largeSnapshot = 1000;

template <class Held>
void release(std::shared_ptr<Held> held, bool large) {
    // A shared pointer that is small or still shared simply drops here. Only the last holder of a
    // large object hands it to a pool thread, which destroys it there.
    if (!held || !large || held.use_count() > 1) return;
    QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}

void release(std::shared_ptr<const std::vector<ConnectionRecord>> snapshot) {
    const bool large = snapshot && snapshot->size() >= largeSnapshot;
    release(std::move(snapshot), large);
}

// Whether a record's match depends on nothing but the record: not on the
// current time (ages), nor on the time budget of regular expressions, which
// can cut a pass short.
bool dependsOnRecordAlone(const ConnectionFilter::Node& root) {
    // Walks the expression tree with an explicit stack over the left and right children.
    std::vector<const ConnectionFilter::Node*> pending{&root};
    while (!pending.empty()) {
        const auto* node = pending.back();
        pending.pop_back();
        // A single compare on age, or a single matches operator, anywhere in the tree makes the
        // whole filter uncacheable.
        if (node->kind == ConnectionFilter::Node::Kind::compare &&
            (node->field == ConnectionFilter::Field::age || node->op == ConnectionFilter::Op::matches)) {
            return false;
        }
        if (node->left) pending.push_back(node->left.get());
        if (node->right) pending.push_back(node->right.get());
    }
    return true;
}

void sortByTime(std::vector<std::size_t>& order, const std::vector<ConnectionRecord>& snapshot, bool newestFirst) {
    // The stable sort keeps records with equal dates in the order they came in the index list.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return newestFirst ? snapshot[a].flow.date > snapshot[b].flow.date
                           : snapshot[a].flow.date < snapshot[b].flow.date;
    });
}


// The style's pictures where no icon theme has the reason's own: those the
// Rules table shows for a rule's source, one of the rest.
QStyle::StandardPixmap reasonFallback(const Reason& reason) {
    if (reason.kind == Reason::Kind::promptAnswer) return QStyle::SP_DirHomeIcon;
    if (reason.kind != Reason::Kind::rule) return QStyle::SP_FileDialogInfoView;
    switch (reason.origin) {
    case RuleOrigin::baseline: return QStyle::SP_ComputerIcon;
    case RuleOrigin::user: return QStyle::SP_DirHomeIcon;
    case RuleOrigin::managed: return QStyle::SP_MessageBoxWarning;
    }
    // Reached only for an origin value outside the three handled cases.
    return QStyle::SP_FileDialogInfoView;
}

} // namespace

ConnectionsTableModel::ConnectionsTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      snapshot_(std::make_shared<const std::vector<ConnectionRecord>>()),
      rowsSnapshot_(snapshot_),
      clock_([] { return currentDate(); }) {}

ConnectionsTableModel::~ConnectionsTableModel() = default;

void ConnectionsTableModel::setSnapshot(std::vector<ConnectionRecord> snapshot) {
    // rowsSnapshot_ may still hold the old snapshot, which keeps the pointers in rows_ valid until
    // a pass is applied.
    release(std::exchange(snapshot_, std::make_shared<const std::vector<ConnectionRecord>>(std::move(snapshot))));
    rederive();
}

void ConnectionsTableModel::setExpression(const QString& expression) {
    // A repeated expression is ignored only after some pass has been requested. pending_ never
    // decreases, so the first call always parses, even with an equal expression.
    if (expression == expression_ && pending_ != 0) return;
    expression_ = expression;
    std::optional<QString> error;
    try {
        auto parsed = std::make_shared<ConnectionFilter>(expression.toStdString());
        // A filter without a root, such as one parsed from an empty expression, counts as no
        // filter, so every record is shown.
        filter_ = parsed->root ? std::move(parsed) : nullptr;
    } catch (const ConnectionFilter::ParseError& failure) {
        filter_ = nullptr;
        error = failure.description.empty() ? QStringLiteral("Invalid filter") : qs(failure.description);
    } catch (const std::exception&) {
        filter_ = nullptr;
        error = QStringLiteral("Invalid filter");
    }
    // parseErrorChanged fires only when the error text actually changes, including when it changes
    // to or from no error.
    if (error != parseError_) {
        parseError_ = error;
        Q_EMIT parseErrorChanged();
    }
    rederive();
}

void ConnectionsTableModel::setNewestFirst(bool newestFirst) {
    if (newestFirst == newestFirst_) return;
    newestFirst_ = newestFirst;
    rederive();
}

std::vector<ConnectionRecord> ConnectionsTableModel::records() const {
    std::vector<ConnectionRecord> shown;
    shown.reserve(rows_.size());
    // Returns copies of the shown records, newest or oldest first as the rows are ordered.
    for (const auto* record : rows_) shown.push_back(*record);
    return shown;
}

std::vector<std::size_t> ConnectionsTableModel::derive(const std::vector<ConnectionRecord>& snapshot,
                                                       const ConnectionFilter* filter, bool newestFirst, Date now) {
    std::vector<std::size_t> order;
    if (filter) {
        order = filter->matching(snapshot, now).matching;
    } else {
        order.resize(snapshot.size());
        // Without a filter, every position is kept, in snapshot order, before sorting.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    sortByTime(order, snapshot, newestFirst);
    return order;
}

// The results a pass keeps for the next one with the same filter.
struct ConnectionsTableModel::Matches {
    std::shared_ptr<const ConnectionFilter> filter;
    Snapshot snapshot;         // the records the results are for
    std::vector<bool> matched; // by position in the snapshot
    std::unordered_map<UUID, std::size_t> positions;
};

// Arrivals change a few records of a snapshot, so a record the last pass saw
// as it is now keeps that pass's result, when the result can only depend on
// the record.
ConnectionsTableModel::Pass ConnectionsTableModel::pass(const Snapshot& snapshot, const FilterPointer& filter,
                                                        bool newestFirst, Date now, const MatchesPointer& last) {
    // An uncacheable filter returns no matches. The next cacheable pass then has nothing to reuse
    // and evaluates every record.
    if (!filter || !filter->root || !dependsOnRecordAlone(*filter->root)) {
        return {derive(*snapshot, filter.get(), newestFirst, now), nullptr};
    }
    auto matches = std::make_shared<Matches>();
    matches->filter = filter;
    matches->snapshot = snapshot;
    matches->matched.resize(snapshot->size());
    matches->positions.reserve(snapshot->size());
    // Reuse needs the very same filter object, not merely an equal expression; setExpression
    // always makes a new object, so any new expression starts fresh.
    const bool reuse = last && last->filter == filter;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < snapshot->size(); ++i) {
        const ConnectionRecord& record = (*snapshot)[i];
        std::optional<bool> matched;
        if (reuse) {
            const auto seen = last->positions.find(record.id());
            // A cached result is used only when the record with the same id is still equal by
            // value; a record that changed is evaluated again.
            if (seen != last->positions.end() && (*last->snapshot)[seen->second] == record) {
                matched = last->matched[seen->second];
            }
        }
        if (!matched) matched = filter->matches(record, now);
        matches->matched[i] = *matched;
        // emplace keeps the first position if an id occurs twice.
        matches->positions.emplace(record.id(), i);
        if (*matched) order.push_back(i);
    }
    sortByTime(order, *snapshot, newestFirst);
    return {std::move(order), std::move(matches)};
}

void ConnectionsTableModel::rederive() {
    // pending_ numbers the requests; each pass carries the value it had when it was started.
    ++pending_;
    if (snapshot_->size() < backgroundThreshold_) {
        deriveHere();
        return;
    }
    // One worker pass at a time: what changes meanwhile is taken up by one
    // pass after it, so a fast stream of snapshots never queues up passes.
    if (!working_) startWorker();
}

void ConnectionsTableModel::deriveHere() {
    auto found = pass(snapshot_, filter_, newestFirst_, clock_(), matches_);
    // A pass on this thread is applied at once as the newest generation.
    apply(pending_, snapshot_, diff(rows_, *snapshot_, found.order), std::move(found.matches));
}

void ConnectionsTableModel::startWorker() {
    working_ = true;
    // `shownSnapshot` keeps the records `shown` points to.
    QThreadPool::globalInstance()->start([receiver = QPointer<QObject>(this), generation = pending_, shownGeneration = applied_,
                                          snapshot = snapshot_, filter = filter_, newestFirst = newestFirst_, now = clock_(),
                                          last = matches_, shown = rows_, shownSnapshot = rowsSnapshot_] {
        // Runs on a pool thread against captured copies. The shared pointers keep both the new
        // snapshot and the one the shown rows point into alive.
        auto found = std::make_shared<Pass>(pass(snapshot, filter, newestFirst, now, last));
        auto change = std::make_shared<RowChange>(diff(shown, *snapshot, found->order));
        GuiThread::post(receiver, [receiver, generation, shownGeneration, snapshot, found, change] {
            auto* model = static_cast<ConnectionsTableModel*>(receiver.data());
            // working_ is cleared first, so that startWorker below can run the follow-up pass.
            model->working_ = false;
            // Shown even when newer snapshots came meanwhile, as long as the
            // rows it was worked out against are still the shown ones: a
            // stream faster than one pass would otherwise never be shown.
            if (model->applied_ == shownGeneration) {
                model->apply(generation, snapshot, std::move(*change), std::move(found->matches));
            }
            // When requests came in meanwhile, one more pass runs for the latest state. Example:
            // generation 3 with pending_ 5 starts a new pass, chosen by the current snapshot size.
            if (generation == model->pending_) return;
            if (model->snapshot_->size() >= model->backgroundThreshold_) {
                model->startWorker();
            } else {
                model->deriveHere();
            }
        });
    });
}

// Survivors keep their relative order in the common cases (arrivals, a
// narrower or wider filter), so the change is a set of removed and inserted
// runs; anything else resets.
ConnectionsTableModel::RowChange ConnectionsTableModel::diff(const Rows& shown,
                                                             const std::vector<ConnectionRecord>& snapshot,
                                                             const std::vector<std::size_t>& order) {
    RowChange change;
    change.rows.reserve(order.size());
    // The new rows point into the snapshot the pass ran on, which is why apply stores that
    // snapshot as rowsSnapshot_.
    for (std::size_t index : order) change.rows.push_back(&snapshot[index]);
    const Rows& next = change.rows;

    std::unordered_set<UUID> shownIds, nextIds;
    shownIds.reserve(shown.size());
    nextIds.reserve(next.size());
    for (const auto* record : shown) shownIds.insert(record->id());
    for (const auto* record : next) nextIds.insert(record->id());
    // Duplicate ids on either side force a reset, because rows can then no longer be paired by id.
    change.reset = shownIds.size() != shown.size() || nextIds.size() != next.size();

    // The survivors in both orders: the shown records, and their positions
    // among the new rows.
    Rows survivorsShown;
    std::vector<std::size_t> survivorsNext;
    for (const auto* record : shown) {
        if (nextIds.contains(record->id())) survivorsShown.push_back(record);
    }
    for (std::size_t row = 0; row < next.size(); ++row) {
        if (shownIds.contains(next[row]->id())) survivorsNext.push_back(row);
    }
    // Survivors must keep their relative order. Example: shown A B C and next C A give survivors A
    // C against positions 0 (C) and 1 (A); A is compared with C, so the change resets.
    change.reset = change.reset || survivorsShown.size() != survivorsNext.size();
    for (std::size_t i = 0; !change.reset && i < survivorsShown.size(); ++i) {
        change.reset = survivorsShown[i]->id() != next[survivorsNext[i]]->id();
    }
    if (change.reset) return change;

    // Removals from the end, so earlier positions stay valid while they are
    // applied; insertions from the start, each at its final position.
    for (std::size_t end = shown.size(); end > 0;) {
        // Example: shown A B C D and next A D give one removed run, from row 1 to row 2.
        if (nextIds.contains(shown[end - 1]->id())) {
            --end;
            continue;
        }
        std::size_t begin = end - 1;
        while (begin > 0 && !nextIds.contains(shown[begin - 1]->id())) --begin;
        // Runs are stored as inclusive first and last rows.
        change.removed.emplace_back(begin, end - 1);
        end = begin;
    }
    for (std::size_t begin = 0; begin < next.size();) {
        // Example: shown A D and next A X D Y give the inserted runs 1..1 and 3..3, each applied
        // after the removals at its final index.
        if (shownIds.contains(next[begin]->id())) {
            ++begin;
            continue;
        }
        std::size_t end = begin + 1;
        while (end < next.size() && !shownIds.contains(next[end]->id())) ++end;
        change.inserted.emplace_back(begin, end - 1);
        begin = end;
    }
    // Past maxRuns, the runs are dropped and the change becomes a reset.
    if (change.removed.size() + change.inserted.size() > maxRuns) {
        change.reset = true;
        change.removed.clear();
        change.inserted.clear();
        return change;
    }

    for (std::size_t i = 0; i < survivorsShown.size(); ++i) {
        const std::size_t row = survivorsNext[i];
        // Survivors that are the same object or equal by value are skipped. The changed span runs
        // from the first to the last survivor that differs, and includes the unchanged rows
        // between them.
        if (survivorsShown[i] == next[row] || *survivorsShown[i] == *next[row]) continue;
        if (!change.changed) change.changed = Span{row, row};
        change.changed->second = row;
    }
    return change;
}

void ConnectionsTableModel::apply(std::uint64_t generation, Snapshot snapshot, RowChange change, MatchesPointer matches) {
    // rowsAboutToChange comes before any structural signal, and rowsChanged after all of them.
    Q_EMIT rowsAboutToChange();
    if (change.reset) {
        beginResetModel();
        rows_ = std::move(change.rows);
        // The old rows snapshot is released only after rows_ points into the new one.
        release(std::exchange(rowsSnapshot_, std::move(snapshot)));
        endResetModel();
    } else {
        // While the runs are applied, survivors still point into the shown
        // snapshot, which is kept until they all point into the new one.
        for (const auto& [first, last] : change.removed) {
            // Removed runs come from diff in descending order, so each range is still valid in the
            // rows as they stand.
            beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(first),
                        rows_.begin() + static_cast<std::ptrdiff_t>(last + 1));
            endRemoveRows();
        }
        for (const auto& [first, last] : change.inserted) {
            beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
            // Pointers are copied from change.rows at their final positions, so after the last run
            // the row ids match change.rows.
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(first),
                         change.rows.begin() + static_cast<std::ptrdiff_t>(first),
                         change.rows.begin() + static_cast<std::ptrdiff_t>(last + 1));
            endInsertRows();
        }
        // The assignment also points the survivors into the new snapshot, so the old snapshot can
        // be released right after.
        rows_ = std::move(change.rows);
        release(std::exchange(rowsSnapshot_, std::move(snapshot)));
        if (change.changed) {
            Q_EMIT dataChanged(index(static_cast<int>(change.changed->first), 0),
                               index(static_cast<int>(change.changed->second), columns - 1));
        }
    }
    // Whether the matches are large is judged from the old cache being replaced, not the new one.
    const bool large = matches_ && matches_->matched.size() >= largeSnapshot;
    release(std::exchange(matches_, std::move(matches)), large);
    // applied_ records which generation is now shown; a worker's result is applied only if it was
    // computed against this value.
    applied_ = generation;
    Q_EMIT rowsChanged();
}

int ConnectionsTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns; }

QVariant ConnectionsTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const ConnectionRecord& record = *rows_[static_cast<std::size_t>(index.row())];
    const Flow& flow = record.flow;
    const Destination& destination = flow.destination;
    const auto column = static_cast<Column>(index.column());
    if (role == Qt::DisplayRole) {
        switch (column) {
        case timeColumn: return ConnectionsTableModel::timeOfDay(flow.date);
        case appColumn: {
            // "curl ×4,812": the row stands for that many connections. The
            // app column takes the free width, so the count is never cut off.
            const QString name = shownText(flow.process.displayName());
            // Example: "curl ×4812" when the record stands for several connections.
            return record.flowCount ? name + QStringLiteral(" ×") + flowNumber(record) : name;
        }
        case destinationColumn: return shownText(destination.displayName());
        case addressColumn: return shownText(destination.address.value_or(""));
        case portColumn: return destination.port ? QString::number(*destination.port) : QString();
        case protocolColumn: return shownText(flow.transport.displayName());
        case resultColumn: return record.verdict == Verdict::deny ? QStringLiteral("Denied") : QStringLiteral("Allowed");
        case reasonColumn: return shownText(summary(record.reason));
        case columns: break;
        }
    } else if (role == Qt::ToolTipRole) {
        switch (column) {
        case appColumn: {
            QString tip = shownTooltip(flow.process.path);
            if (record.flowCount) {
                // white-space:pre keeps the flows text on one line in the rich-text tooltip; the
                // text is HTML-escaped.
                tip += QStringLiteral("<p style='white-space:pre'>") + flowsText(record).toHtmlEscaped() +
                       QStringLiteral("</p>");
            }
            return tip;
        }
        case destinationColumn:
            return destination.address ? shownTooltip(*destination.address) : QString();
        case resultColumn: return qs(ConnectionTexts::wouldBeTooltip(record));
        default: break;
        }
    } else if (role == Qt::ForegroundRole) {
        switch (column) {
        case timeColumn:
        case addressColumn:
        case portColumn:
        // Secondary columns use the placeholder colour.
        case reasonColumn: return QPalette().color(QPalette::PlaceholderText);
        case resultColumn: return record.verdict == Verdict::deny ? Palette::bad() : Palette::good();
        default: break;
        }
    } else if (role == Qt::DecorationRole && column == reasonColumn) {
        // Uses the theme icon when one exists, and the style's picture from reasonFallback
        // otherwise.
        return themedIcon(qs(ConnectionTexts::reasonIconName(record.reason)), reasonFallback(record.reason));
    } else if (role == Qt::FontRole && column == appColumn) {
        QFont font;
        font.setWeight(QFont::Medium);
        return font;
    } else if (role == verdictRole && column == resultColumn) {
        // Gives the verdict as an integer, only for the result column.
        return static_cast<int>(record.verdict);
    } else if (role == Qt::UserRole) {
        // Every column answers UserRole with the record's id as a string.
        return qs(record.id().string());
    }
    return {};
}

QVariant ConnectionsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* titles[] = {"Time", "App", "Destination", "Address", "Port", "Protocol", "Result", "Reason"};
    // Any out-of-range section gets no title.
    if (section < 0 || section >= columns) return {};
    return QString::fromLatin1(titles[section]);
}

QString ConnectionsTableModel::flowNumber(const ConnectionRecord& record) {
    if (!record.flowCount) return {};
    // In decimal without grouping, as every count this system shows.
    return QString::number(record.flows());
}

QString ConnectionsTableModel::flowSpan(const ConnectionRecord& record) {
    if (!record.flowCount) return {};
    const Date first = record.flow.date;
    // Without a last date, only the start is given, for example "from 09:14:02".
    if (!record.lastDate) return QStringLiteral("from ") + timeOfDay(first);
    const auto day = [](Date date) {
        return QDateTime::fromSecsSinceEpoch(
                   std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count())
            .date();
    };
    const auto written = [&](Date date) {
        // When both ends fall on the same local day, only the times are shown. Otherwise each end
        // gets the locale's short date, for example "from 3/4/25 23:59:10 to 3/5/25 00:02:41".
        if (day(first) == day(*record.lastDate)) return timeOfDay(date);
        return QLocale().toString(day(date), QLocale::ShortFormat) + QLatin1Char(' ') + timeOfDay(date);
    };
    return QStringLiteral("from ") + written(first) + QStringLiteral(" to ") + written(*record.lastDate);
}

QString ConnectionsTableModel::flowsText(const ConnectionRecord& record) {
    if (!record.flowCount) return {};
    return flowNumber(record) + QStringLiteral(" connections ") + flowSpan(record);
}

QString ConnectionsTableModel::timeOfDay(Date date) {
    // Sub-second parts are dropped; the time is taken as local time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const QTime time = QDateTime::fromSecsSinceEpoch(seconds).time();
    const QLocale locale;
    // A locale counts as 12-hour when its short time format contains "ap" in any case. Seconds are
    // always shown, whatever the locale's own format.
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
    return locale.toString(time, twelveHour ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss"));
}

} // namespace tervanquil
