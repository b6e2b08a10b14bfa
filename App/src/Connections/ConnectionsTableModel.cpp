#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"

#include <algorithm>
#include <unordered_set>

#include <QDateTime>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>

#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Shell/GuiThread.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString timeOfDay(Date date) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const QTime time = QDateTime::fromSecsSinceEpoch(seconds).time();
    const QLocale locale;
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
    return locale.toString(time, twelveHour ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss"));
}

// More runs than this and one reset is cheaper than many small signals.
constexpr std::size_t maxRuns = 64;

} // namespace

ConnectionsTableModel::ConnectionsTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      snapshot_(std::make_shared<const std::vector<ConnectionRecord>>()),
      rowsSnapshot_(snapshot_),
      clock_([] { return currentDate(); }) {}

ConnectionsTableModel::~ConnectionsTableModel() = default;

void ConnectionsTableModel::setSnapshot(std::vector<ConnectionRecord> snapshot) {
    snapshot_ = std::make_shared<const std::vector<ConnectionRecord>>(std::move(snapshot));
    rederive();
}

void ConnectionsTableModel::setExpression(const QString& expression) {
    if (expression == expression_ && pending_ != 0) return;
    expression_ = expression;
    std::optional<QString> error;
    try {
        auto parsed = std::make_shared<ConnectionFilter>(expression.toStdString());
        filter_ = parsed->root ? std::move(parsed) : nullptr;
    } catch (const ConnectionFilter::ParseError& failure) {
        filter_ = nullptr;
        error = failure.description.empty() ? QStringLiteral("Invalid filter") : qs(failure.description);
    } catch (const std::exception&) {
        filter_ = nullptr;
        error = QStringLiteral("Invalid filter");
    }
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
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return newestFirst ? snapshot[a].flow.date > snapshot[b].flow.date
                           : snapshot[a].flow.date < snapshot[b].flow.date;
    });
    return order;
}

void ConnectionsTableModel::rederive() {
    const std::uint64_t generation = ++pending_;
    if (snapshot_->size() < backgroundThreshold_) {
        const auto order = derive(*snapshot_, filter_.get(), newestFirst_, clock_());
        apply(generation, snapshot_, order, idsOf(*snapshot_, order));
        return;
    }
    // One worker pass at a time: what changes meanwhile is taken up by one
    // pass after it, so a fast stream of snapshots never queues up passes.
    if (!working_) startWorker();
}

void ConnectionsTableModel::startWorker() {
    working_ = true;
    const std::uint64_t generation = pending_;
    QThreadPool::globalInstance()->start([receiver = QPointer<QObject>(this), generation, snapshot = snapshot_,
                                          filter = filter_, newestFirst = newestFirst_, now = clock_()] {
        auto order = derive(*snapshot, filter.get(), newestFirst, now);
        auto ids = idsOf(*snapshot, order);
        GuiThread::post(receiver, [receiver, generation, snapshot, order = std::move(order), ids = std::move(ids)]() mutable {
            auto* model = static_cast<ConnectionsTableModel*>(receiver.data());
            model->working_ = false;
            if (generation == model->pending_) {
                model->apply(generation, snapshot, order, std::move(ids));
            } else if (model->snapshot_->size() >= model->backgroundThreshold_) {
                model->startWorker();
            } else {
                const auto now = derive(*model->snapshot_, model->filter_.get(), model->newestFirst_, model->clock_());
                model->apply(model->pending_, model->snapshot_, now, idsOf(*model->snapshot_, now));
            }
        });
    });
}

// Survivors keep their relative order in the common cases (arrivals, a
// narrower or wider filter), so the change is a set of removed and inserted
// runs; anything else resets.
std::unordered_set<UUID> ConnectionsTableModel::idsOf(const std::vector<ConnectionRecord>& snapshot,
                                                     const std::vector<std::size_t>& order) {
    std::unordered_set<UUID> ids;
    ids.reserve(order.size());
    for (std::size_t index : order) ids.insert(snapshot[index].id());
    return ids;
}

void ConnectionsTableModel::apply(std::uint64_t generation, Snapshot snapshot, const std::vector<std::size_t>& order,
                                  std::unordered_set<UUID> nextIds) {
    if (generation != pending_) return; // a newer pass is on its way
    std::vector<const ConnectionRecord*> next;
    next.reserve(order.size());
    for (std::size_t index : order) next.push_back(&(*snapshot)[index]);
    const std::unordered_set<UUID>& oldIds = rowIds_;

    std::vector<const UUID*> survivorsOld, survivorsNew;
    for (const auto* record : rows_) {
        if (nextIds.contains(record->id())) survivorsOld.push_back(&record->id());
    }
    for (const auto* record : next) {
        if (oldIds.contains(record->id())) survivorsNew.push_back(&record->id());
    }
    bool sameOrder = survivorsOld.size() == survivorsNew.size() && nextIds.size() == next.size() &&
                     oldIds.size() == rows_.size();
    for (std::size_t i = 0; sameOrder && i < survivorsOld.size(); ++i) sameOrder = *survivorsOld[i] == *survivorsNew[i];

    std::size_t runs = 0;
    if (sameOrder) {
        bool inRun = false;
        for (const auto* record : rows_) {
            const bool removed = !nextIds.contains(record->id());
            if (removed && !inRun) ++runs;
            inRun = removed;
        }
        inRun = false;
        for (const auto* record : next) {
            const bool added = !oldIds.contains(record->id());
            if (added && !inRun) ++runs;
            inRun = added;
        }
    }

    Q_EMIT rowsAboutToChange();
    if (!sameOrder || runs > maxRuns) {
        beginResetModel();
        rows_ = std::move(next);
        rowsSnapshot_ = std::move(snapshot);
        endResetModel();
    } else {
        // Removals from the end, so earlier positions stay valid.
        for (std::size_t end = rows_.size(); end > 0;) {
            if (nextIds.contains(rows_[end - 1]->id())) {
                --end;
                continue;
            }
            std::size_t begin = end - 1;
            while (begin > 0 && !nextIds.contains(rows_[begin - 1]->id())) --begin;
            beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(begin), rows_.begin() + static_cast<std::ptrdiff_t>(end));
            endRemoveRows();
            end = begin;
        }
        // Survivors now stand in the order of `next`: point them at the new
        // snapshot, then insert the new runs where they belong.
        std::size_t position = 0;
        bool changed = false;
        for (std::size_t j = 0; j < next.size();) {
            if (oldIds.contains(next[j]->id())) {
                if (!(*rows_[position] == *next[j])) changed = true;
                rows_[position++] = next[j++];
                continue;
            }
            std::size_t k = j;
            while (k < next.size() && !oldIds.contains(next[k]->id())) ++k;
            beginInsertRows({}, static_cast<int>(position), static_cast<int>(position + (k - j) - 1));
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(position), next.begin() + static_cast<std::ptrdiff_t>(j),
                         next.begin() + static_cast<std::ptrdiff_t>(k));
            endInsertRows();
            position += k - j;
            j = k;
        }
        rowsSnapshot_ = std::move(snapshot);
        if (changed && !rows_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columns - 1));
    }
    rowIds_ = std::move(nextIds);
    applied_ = generation;
    Q_EMIT rowsChanged();
}

int ConnectionsTableModel::rowCount(const QModelIndex& parent) const {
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
        case timeColumn: return timeOfDay(flow.date);
        case appColumn: return qs(flow.process.displayName());
        case destinationColumn: return qs(destination.displayName());
        case addressColumn: return qs(destination.address.value_or(""));
        case portColumn: return destination.port ? QString::number(*destination.port) : QString();
        case protocolColumn: return qs(flow.transport.displayName());
        case resultColumn: return record.verdict == Verdict::deny ? QStringLiteral("Denied") : QStringLiteral("Allowed");
        case reasonColumn: return qs(summary(record.reason));
        case columns: break;
        }
    } else if (role == Qt::ToolTipRole) {
        switch (column) {
        case appColumn: return qs(flow.process.path);
        case destinationColumn: return qs(destination.address.value_or(""));
        case resultColumn: return qs(ConnectionTexts::wouldBeTooltip(record));
        default: break;
        }
    } else if (role == Qt::ForegroundRole) {
        switch (column) {
        case timeColumn:
        case addressColumn:
        case portColumn:
        case reasonColumn: return QPalette().color(QPalette::PlaceholderText);
        case resultColumn: return record.verdict == Verdict::deny ? Palette::bad() : Palette::good();
        default: break;
        }
    } else if (role == Qt::DecorationRole && column == reasonColumn) {
        return QIcon::fromTheme(qs(ConnectionTexts::reasonIconName(record.reason)));
    } else if (role == Qt::FontRole && column == appColumn) {
        QFont font;
        font.setWeight(QFont::Medium);
        return font;
    } else if (role == Qt::UserRole) {
        return qs(record.id().string());
    }
    return {};
}

QVariant ConnectionsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* titles[] = {"Time", "App", "Destination", "Address", "Port", "Protocol", "Result", "Reason"};
    if (section < 0 || section >= columns) return {};
    return QString::fromLatin1(titles[section]);
}

} // namespace tervanquil
