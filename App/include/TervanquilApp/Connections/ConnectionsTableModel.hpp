#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil {

struct ConnectionFilter;

// The rows of the connection table: the records of a snapshot that the
// filter expression matches, sorted by time (stable, so equal times keep the
// snapshot's order). An expression that does not parse shows every record.
//
// A new snapshot or expression is worked out again as a whole (one current
// time per pass), on a worker thread once the snapshot is large, and the
// result is applied as row removals and insertions, so a view keeps its
// scroll position and selection while rows arrive. The worker also works out
// how the new rows differ from the shown ones, so that the GUI thread only
// moves row pointers and tells the views.
class ConnectionsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { timeColumn, appColumn, destinationColumn, addressColumn, portColumn, protocolColumn, resultColumn, reasonColumn, columns };
    // The Result column's verdict (an int of Verdict), for the verdict label
    // that draws it.
    static constexpr int verdictRole = Qt::UserRole + 1;

    explicit ConnectionsTableModel(QObject* parent = nullptr);
    ~ConnectionsTableModel() override;

    void setSnapshot(std::vector<ConnectionRecord> snapshot);
    // Parses at once; the rows follow when the pass ends.
    void setExpression(const QString& expression);
    void setNewestFirst(bool newestFirst);

    const std::vector<ConnectionRecord>& snapshot() const { return *snapshot_; }
    const QString& expression() const { return expression_; }
    // The parse error's text; none while the expression parses.
    const std::optional<QString>& parseError() const { return parseError_; }
    bool newestFirst() const { return newestFirst_; }
    // Whether a pass is still under way; then the rows are those of the last one.
    bool deriving() const { return pending_ != applied_; }

    std::size_t shownCount() const { return rows_.size(); }
    const ConnectionRecord& recordAt(std::size_t row) const { return *rows_[row]; }
    // The shown records, in table order.
    std::vector<ConnectionRecord> records() const;

    // Snapshots of at least this many records are filtered off the GUI thread.
    void setBackgroundThreshold(std::size_t records) { backgroundThreshold_ = records; }
    // The time ages are measured against; tests give their own.
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The whole pass on its own, for the worker and the benchmark: indexes
    // into `snapshot`, in table order.
    // A time of day with seconds, in the 12- or 24-hour form of the user's
    // locale.
    static QString timeOfDay(Date date);
    // For a record that stands for several flows: their number in decimal
    // without grouping ("4812", as the report and every other count) and
    // the time they span ("from 14:02:11 to
    // 14:02:19", with the dates when they fall on different days). Both
    // empty for a record of one flow.
    static QString flowNumber(const ConnectionRecord& record);
    static QString flowSpan(const ConnectionRecord& record);
    // "4812 connections from 14:02:11 to 14:02:19", or empty.
    static QString flowsText(const ConnectionRecord& record);

    static std::vector<std::size_t> derive(const std::vector<ConnectionRecord>& snapshot,
                                           const ConnectionFilter* filter, bool newestFirst, Date now);

Q_SIGNALS:
    // Before and after a pass's rows are applied.
    void rowsAboutToChange();
    void rowsChanged();
    void parseErrorChanged();

private:
    using Snapshot = std::shared_ptr<const std::vector<ConnectionRecord>>;
    using Rows = std::vector<const ConnectionRecord*>;
    using Span = std::pair<std::size_t, std::size_t>; // first and last row

    using FilterPointer = std::shared_ptr<const ConnectionFilter>;
    struct Matches;
    using MatchesPointer = std::shared_ptr<const Matches>;
    struct Pass {
        std::vector<std::size_t> order; // as derive() gives it
        MatchesPointer matches;         // none when results cannot be kept
    };

    // How a pass's rows differ from the shown ones.
    struct RowChange {
        Rows rows; // the pass's rows, in table order
        bool reset = false;
        std::vector<Span> removed;  // of the shown rows, the last run first
        std::vector<Span> inserted; // of `rows`, the first run first
        std::optional<Span> changed; // of `rows`: survivors whose record is not the same
    };

    void rederive();
    void deriveHere(); // this generation, on the GUI thread
    void startWorker();
    static Pass pass(const Snapshot& snapshot, const FilterPointer& filter, bool newestFirst, Date now,
                     const MatchesPointer& last);
    static RowChange diff(const Rows& shown, const std::vector<ConnectionRecord>& snapshot,
                          const std::vector<std::size_t>& order);
    void apply(std::uint64_t generation, Snapshot snapshot, RowChange change, MatchesPointer matches);

    Snapshot snapshot_;
    QString expression_;
    FilterPointer filter_; // none: no filter or a parse error
    std::optional<QString> parseError_;
    bool newestFirst_ = true;

    // Rows point into the snapshot they were derived from, which they keep.
    Snapshot rowsSnapshot_;
    Rows rows_;
    MatchesPointer matches_; // of the last pass shown

    std::uint64_t pending_ = 0;
    std::uint64_t applied_ = 0;
    bool working_ = false;
    std::size_t backgroundThreshold_ = 2000;
    std::function<Date()> clock_;
};

} // namespace tervanquil
