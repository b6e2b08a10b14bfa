#include "TervanquilCore/Engine/FilterCoordinator.hpp"

#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <iterator>
#include <utility>

namespace tervanquil {

// Whether a flush is writing, and a timer that never fires: cancelling it
// wakes the flushes that wait for their turn.
struct FilterCoordinator::FlushTurn {
    explicit FlushTurn(const ActorStrand& strand) : done(strand, asio::steady_timer::time_point::max()) {}

    bool taken = false;
    asio::steady_timer done;
};

namespace {

// Only the organisation's own blocks are announced; the user knows about
// their rules and answers.
bool organisationsDenial(const Reason& reason) {
    return (reason.kind == Reason::Kind::rule && reason.origin == RuleOrigin::managed) ||
           (reason.kind == Reason::Kind::mode && reason.modeKind == FilterMode::Kind::blockEverything) ||
           reason.kind == Reason::Kind::managedNoPrompt;
}

} // namespace

void FilterCoordinator::setIntake(std::function<void()> intake) {
    std::unique_lock guard(intake_.lock);
    intake_.idle.wait(guard, [this] { return !intake_.running; });
    intake_.books = std::move(intake);
}

void FilterCoordinator::takeIntake() {
    std::function<void()> books;
    {
        std::lock_guard guard(intake_.lock);
        if (!intake_.books) return;
        books = intake_.books;
        intake_.running = true;
    }
    try {
        books();
    } catch (...) {
        // Booking does not fail; should the intake, what it left waiting is
        // taken at the next call.
    }
    {
        std::lock_guard guard(intake_.lock);
        intake_.running = false;
    }
    intake_.idle.notify_all();
}

bool FilterCoordinator::bookingIsHeard(Verdict verdict, const Reason& reason) const {
    switch (loggedDecisions_.load(std::memory_order_relaxed)) {
        case LogDecisions::off: break;
        case LogDecisions::denied:
            if (verdict == Verdict::deny) return true;
            break;
        case LogDecisions::all: return true;
    }
    return verdict == Verdict::deny && blockNotices_.load(std::memory_order_relaxed) && organisationsDenial(reason);
}

void FilterCoordinator::noteHeardBookings() {
    loggedDecisions_.store(managed_.logDecisions, std::memory_order_relaxed);
    blockNotices_.store(managed_.blockMessage.has_value(), std::memory_order_relaxed);
}

asio::awaitable<void> FilterCoordinator::record(Flow flow, Verdict verdict, Reason reason,
                                                std::optional<Verdict> wouldBe) {
    return runOn(strand_, [this, flow = std::move(flow), verdict, reason, wouldBe] {
        recordNow(flow, verdict, reason, wouldBe);
    });
}

asio::awaitable<void> FilterCoordinator::recordAll(std::vector<Decided> flows) {
    return asio::co_spawn(strand_, recordAllHere(std::move(flows)), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::recordAllHere(std::vector<Decided> flows) {
    // The threshold's flush is stuck behind a slow write: waiting for our
    // own turn hands the delay back to the flow path, which holds its
    // bookings within a bound of its own.
    if (recordAllNow(flows)) co_await flushHere();
}

bool FilterCoordinator::recordAllNow(const std::vector<Decided>& flows) {
    for (const auto& decided : flows) {
        try {
            bookNow(decided.flow, decided.verdict, decided.reason, decided.wouldBe, decided.count, decided.lastDate);
        } catch (...) {
            // A handler that fails loses its own audit line or notice; the
            // flow is booked already, and the rest of the batch still must be.
        }
    }
    return buffer_.size() >= bookingBacklog;
}

void FilterCoordinator::bookNow(const Flow& flow, Verdict verdict, const Reason& reason,
                                std::optional<Verdict> wouldBe, std::int64_t count, std::optional<Date> lastDate) {
    recordNow(flow, verdict, reason, wouldBe, count, lastDate);
    if (verdict == Verdict::deny) noteDeniedNow(flow, reason, count);
}

void FilterCoordinator::recordNow(const Flow& flow, Verdict verdict, const Reason& reason,
                                  std::optional<Verdict> wouldBe, std::int64_t count, std::optional<Date> lastDate) {
    flowsDecided_ += count;
    counters_.note(flow, verdict, count, lastDate.value_or(flow.date));
    countersDirty_ = true;
    ConnectionRecord record{flow, verdict, reason, wouldBe};
    if (count > 1) {
        record.flowCount = count;
        record.lastDate = lastDate;
    }
    buffer_.push_back(std::move(record));
    if (buffer_.size() >= flushThreshold && !std::exchange(flushStarted_, true)) {
        asio::co_spawn(strand_, flushHere(), asio::detached);
    }
    // Last: the audit handler calls out of the engine, and a failure there
    // must not cost the record.
    auditDecision(flow, verdict, reason, count);
}

void FilterCoordinator::auditDecision(const Flow& flow, Verdict verdict, const Reason& reason, std::int64_t count) {
    switch (managed_.logDecisions) {
        case LogDecisions::off: return;
        case LogDecisions::denied:
            if (verdict != Verdict::deny) return;
            break;
        case LogDecisions::all: break;
    }
    const ProcessIdentity& process = flow.process;
    const std::string app = process.bundleID ? *process.bundleID
                            : process.signingID ? *process.signingID
                                                : process.displayName();
    const std::string team = process.isApple ? "apple" : process.teamID.value_or("-");
    // Every value a process or a name server chose is escaped as a field
    // value, so a reader can split the line on its spaces; the reason is
    // the filter's own text.
    std::string message = verdict == Verdict::deny ? "denied" : "allowed";
    message += " app=" + auditFieldValue(app) + " team=" + auditFieldValue(team);
    // A record booked for many flows while booking was behind is one line
    // for all of them; the reason stays last, as it is free text.
    if (count > 1) message += " flows=" + std::to_string(count);
    message += " reason=" + summary(reason);

    const Destination& destination = flow.destination;
    std::string sensitive = auditFieldValue(destination.displayName());
    if (destination.port) sensitive += ":" + std::to_string(*destination.port);
    sensitive += " " + flow.transport.displayName();
    auditEscapedEvent(AuditEvent::Level::info, std::move(message), std::move(sensitive));
}

asio::awaitable<void> FilterCoordinator::noteDenied(Flow flow, Reason reason) {
    return runOn(strand_, [this, flow = std::move(flow), reason] { noteDeniedNow(flow, reason); });
}

void FilterCoordinator::noteDeniedNow(const Flow& flow, const Reason& reason, std::int64_t count) {
    if (!managed_.blockMessage || !noticeHandler_) return;
    if (!organisationsDenial(reason)) return;

    const double now = time_->uptime();
    const double interval = static_cast<double>(managed_.blockMessageIntervalMinutes) * 60.0;
    if (lastNotice_ && now - *lastNotice_ < interval) {
        suppressedDenials_ += count;
        return;
    }
    lastNotice_ = now;
    noticeHandler_(BlockNotice{*managed_.blockMessage, flow.process.displayName(), flow.destination.displayName(),
                               suppressedDenials_ + count - 1});
    suppressedDenials_ = 0;
}

asio::awaitable<void> FilterCoordinator::flush() { return asio::co_spawn(strand_, flushHere(), asio::use_awaitable); }

asio::awaitable<void> FilterCoordinator::flushHere() {
    takeIntake();
    // One flush writes at a time. A flush that returns has then seen every
    // record booked before it written or kept, also those a flush that was
    // still writing had taken: the last flush at a stop, or a look at the
    // recent history, cannot overtake a batch on its way to the file.
    if (!flushTurn_) flushTurn_ = std::make_shared<FlushTurn>(strand_);
    const auto turn = flushTurn_;
    while (turn->taken) co_await turn->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    turn->taken = true;
    struct Release {
        FlushTurn& turn;
        ~Release() {
            turn.taken = false;
            turn.done.cancel();
        }
    } release{*turn};
    // From here the buffer is this flush's: a booking that fills it again
    // starts the next one.
    flushStarted_ = false;

    saveCounters();
    if (buffer_.empty() && unwritten_.empty()) co_return;
    // The buffer itself becomes the batch: after a prune it holds thousands
    // of records, and neither a second array of them nor the room they took
    // is kept beside the next bookings.
    std::vector<ConnectionRecord> batch;
    batch.swap(unwritten_);
    if (batch.empty()) {
        batch.swap(buffer_);
    } else {
        batch.insert(batch.end(), std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
        buffer_ = {};
    }
    buffer_.reserve(flushThreshold);
    // One append for the whole batch. A clear that comes meanwhile waits on
    // the store behind it, so the cleared history does not keep the batch.
    // The store takes the batch once it is written, before any prune, and
    // leaves it here when it comes back: after a prune this batch is every
    // record booked meanwhile, and a copy of it was the daemon's peak.
    std::string reason;
    bool writeAgain = false;
    try {
        co_await history_->appendTaking(batch);
        historyFailure_.reset();
        co_return;
    } catch (const HistoryStore::NotWritten& error) {
        reason = error.what();
        writeAgain = true;
    } catch (const std::exception& error) {
        // Written, or not writable at all (a record that does not encode):
        // offering it again would not help.
        reason = error.what();
    }
    if (!historyFailure_) historyFailure_ = HistoryFailure{};
    historyFailure_->reason = std::move(reason);
    if (writeAgain) {
        // Records booked while the write ran sit in the buffer, after these;
        // a flush that ran meanwhile and failed too left newer ones here.
        batch.insert(batch.end(), std::make_move_iterator(unwritten_.begin()),
                     std::make_move_iterator(unwritten_.end()));
        if (batch.size() > historyBacklog) {
            const auto over = batch.size() - historyBacklog;
            batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(over));
            historyFailure_->dropped += static_cast<std::int64_t>(over);
        }
        unwritten_ = std::move(batch);
    }
    historyFailure_->kept = static_cast<std::int64_t>(unwritten_.size());
}

void FilterCoordinator::stopHistoryPruning() {
    history_->stopPruning();
}

asio::awaitable<std::optional<FilterCoordinator::HistoryFailure>> FilterCoordinator::historyFailure() {
    return runOn(strand_, [this] { return historyFailure_; });
}

} // namespace tervanquil
