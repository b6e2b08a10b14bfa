/*
 * Keeps a GUI-thread copy of the filter's status, rules and history, fetched by coroutines on the
 * given executor and handed back through GuiThread::deliver. Only one refresh runs at a time:
 * requests made while it runs fold into a single follow-up. A separate timer marks the filter
 * unreachable when an answer is late, without abandoning the poll. After each successful refresh,
 * the prompt and notice handlers are registered again if needed. Edits go through perform, which
 * reports the outcome and then forces a full refresh, while a round counter and its own timer
 * follow a capture started for a flow.
 */
#include "TervanquilApp/FilterModel/FilterModel.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

namespace tervanquil {

namespace {

// Turns a failure into text for the user: a std::exception gives its what() text, and anything
// else gives a fixed message.
QString describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    } catch (...) {
        return QStringLiteral("The filter could not be reached.");
    }
}

// Keeps the std::function in this coroutine's frame until the awaited operation ends. The
// coroutine lambdas passed to perform read their captures (client, rules, ids) through that
// closure, so the closure must outlive them.
asio::awaitable<FilterModel::EditNote> runEdit(std::function<asio::awaitable<FilterModel::EditNote>()> operation) {
    auto note = co_await operation();
    co_return note;
}

// The filter's note on a change it made but could not save yet.
asio::awaitable<FilterModel::EditNote> noteOf(asio::awaitable<FilterAccess::Change> change) {
    // Awaiting the change rethrows its failure, so perform sees it as a failed outcome.
    const FilterAccess::Change made = co_await std::move(change);
    co_return made.unsaved;
}

} // namespace

// What one refresh got before it ended: a status that arrived stays even
// when a later call of the same refresh fails.
struct FilterModel::RefreshResult {
    // Each field is set only when its call answered; rules and history also stay empty on a quick
    // refresh.
    std::optional<FilterStatus> status;
    std::optional<std::vector<Rule>> rules;
    std::optional<std::vector<ConnectionRecord>> history;
    // Text of the failure that ended the refresh; empty when every call made answered.
    std::optional<QString> failure;
};

namespace {

// Asks for status and then, on a full refresh, for rules and history, in that order. A throw from
// any call is caught, so whatever arrived before it is still returned. Example: status answers and
// rules throws, so the result holds status and failure but no rules or history.
asio::awaitable<FilterModel::RefreshResult> fetch(FilterAccess& client, bool full) {
    FilterModel::RefreshResult result;
    try {
        result.status = co_await client.status();
        if (full) {
            result.rules = co_await client.rules();
            result.history = co_await client.history(historyWindow);
        }
    } catch (...) {
        result.failure = describe(std::current_exception());
    }
    co_return result;
}

// Stores the value only when it differs and reports whether it did, so callers emit their signal
// only on a real change.
template <class T>
bool assignIfChanged(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

} // namespace

// A profile with managed rules or a forced Block Everything hides the
// application unless it says otherwise.
FilterModel::Options& FilterModel::Options::takeProfile(const ManagedPolicy& policy) {
    // Starting values until a status arrives; syncNoticeHandler reads initialWantsNotices only
    // while no status is held.
    initialVisibility = policy.endUserVisible();
    initialWantsNotices = policy.blockMessage.has_value();
    return *this;
}

FilterModel::FilterModel(FilterAccess& client, asio::any_io_executor executor, Options options, QObject* parent)
    : QObject(parent), client_(client), executor_(std::move(executor)), options_(options), cadence_(options.intervals) {
    // All three timers are single-shot: the next poll is armed only after a refresh finished, so
    // each pause is measured from an answer.
    pollTimer_.setSingleShot(true);
    answerTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &FilterModel::pollTick);
    connect(&answerTimer_, &QTimer::timeout, this, &FilterModel::answerTimedOut);
    captureTimer_.setSingleShot(true);
    connect(&captureTimer_, &QTimer::timeout, this, &FilterModel::pollCapture);
    // In demo mode the demo data is held and the filter counts as reachable from the start; start,
    // refresh and perform then return at once, so this state stays as it is.
    if (options_.demo) {
        status_ = DemoData::status();
        rules_ = DemoData::rules();
        history_ = DemoData::history();
        reachable_ = true;
    }
}

void FilterModel::setPromptsEnabled(bool enabled) {
    // Registration is tried even when the flag did not change, since it may still be missing.
    if (assignIfChanged(promptsEnabled_, enabled)) Q_EMIT promptsEnabledChanged(enabled);
    syncPromptHandler();
}

void FilterModel::start() {
    // Runs once: a second call, or any call in demo mode, returns. The first poll happens at once
    // rather than after a pause.
    if (polling_ || options_.demo) return;
    polling_ = true;
    pollTick();
}

// takeNextPoll both decides whether this poll is full and advances the cadence's tick, so each
// tick calls it exactly once.
void FilterModel::pollTick() { refresh(cadence_.takeNextPoll(watchers_)); }

void FilterModel::schedulePoll() {
    // Nothing is armed before start, so refreshes caused by watch or edits do not begin polling by
    // themselves.
    if (polling_) pollTimer_.start(cadence_.pause(watchers_));
}

void FilterModel::refresh(bool full) {
    if (options_.demo) return;
    // While a refresh runs, further requests collapse into one follow-up, which is full if any of
    // them asked for full. Example: a quick poll and a full watch request during one refresh give
    // one full refresh afterwards.
    if (inFlight_) {
        pending_ = true;
        pendingFull_ = pendingFull_ || full;
        return;
    }
    beginRefresh(full);
}

void FilterModel::beginRefresh(bool full) {
    // Pending flags are cleared before fetching, so only requests arriving during this fetch queue
    // a follow-up. The poll timer is stopped so a scheduled poll does not fire meanwhile.
    inFlight_ = true;
    pending_ = false;
    pendingFull_ = false;
    pollTimer_.stop();
    answerTimer_.start(cadence_.answerTimeout());
    // The outcome holds either a value or a failure; a failure becomes a result holding only its
    // text, so both paths reach finishRefresh.
    GuiThread::deliver<RefreshResult>(executor_, fetch(client_, full), this, [this](GuiThread::Outcome<RefreshResult> outcome) {
        if (outcome.value) {
            finishRefresh(std::move(*outcome.value));
        } else {
            RefreshResult failed;
            failed.failure = describe(outcome.failure);
            finishRefresh(std::move(failed));
        }
    });
}

void FilterModel::answerTimedOut() {
    // The poll stays outstanding: no second one is started on top of it, and
    // a late answer is still taken.
    if (inFlight_) becomeUnreachable(QStringLiteral("The filter did not answer."));
}

// Partial results are applied before the failure is handled, so a status that arrived stays shown
// while the filter is marked unreachable.
void FilterModel::finishRefresh(RefreshResult result) {
    inFlight_ = false;
    answerTimer_.stop();
    if (result.status && assignIfChanged(status_, std::optional<FilterStatus>(std::move(*result.status))))
        Q_EMIT statusChanged();
    if (result.rules && assignIfChanged(rules_, std::move(*result.rules))) Q_EMIT rulesChanged();
    if (result.history) {
        auto& records = *result.history;
        // Extra records beyond historyWindow are dropped. Example: with a window of 100 and 120
        // records, the first 100 are kept.
        if (records.size() > static_cast<std::size_t>(historyWindow)) records.resize(historyWindow);
        if (assignIfChanged(history_, std::move(records))) Q_EMIT historyChanged();
    }

    if (result.failure) {
        becomeUnreachable(*result.failure);
    } else {
        // A filter that restarted between two polls knows no application,
        // though we registered with its predecessor: register again.
        if (status_ && !status_->appConnected && registered_) {
            registered_ = false;
            noticeRegistered_ = false;
        }
        // On coming back from unreachable, any earlier registration is dropped so both handlers
        // register afresh below, and onConnected fires once per reconnection.
        if (!reachable_) {
            registered_ = false;
            noticeRegistered_ = false;
            setReachable(true);
            if (onConnected) onConnected();
        }
        // Registration requires reachable_, so the handlers are synced only after the filter has
        // been marked reachable again.
        setLastError(std::nullopt);
        syncPromptHandler();
        syncNoticeHandler();
    }

    // A queued request starts straight away; otherwise the next poll is timed from now.
    if (pending_) {
        beginRefresh(pendingFull_);
    } else {
        schedulePoll();
    }
}

// Registrations are dropped only on the change from reachable to unreachable; later failures just
// replace the error text. Both a failed refresh and the answer timer end up here.
void FilterModel::becomeUnreachable(const QString& message) {
    if (reachable_) {
        registered_ = false;
        noticeRegistered_ = false;
    }
    setReachable(false);
    setLastError(message);
}

void FilterModel::setReachable(bool reachable) {
    if (assignIfChanged(reachable_, reachable)) Q_EMIT reachableChanged(reachable);
}

void FilterModel::setLastError(std::optional<QString> message) {
    if (assignIfChanged(lastError_, std::move(message))) Q_EMIT lastErrorChanged();
}

void FilterModel::syncPromptHandler() {
    // Returns while a registration is in flight, so two are never sent at once.
    if (!reachable_ || !promptsEnabled_ || registered_ || registering_ || options_.demo) return;
    registering_ = true;
    GuiThread::deliver<bool>(executor_, client_.registerPromptHandler(), this, [this](GuiThread::Outcome<bool> outcome) {
        registering_ = false;
        // A false answer or a failure is retried at the next successful refresh.
        if (outcome.value && *outcome.value && reachable_) registered_ = true;
        // A plain no is the filter's word that it will not ask this user.
        if (outcome.value && assignIfChanged(promptsRefused_, !*outcome.value)) Q_EMIT promptsRefusedChanged();
    });
}

void FilterModel::syncNoticeHandler() {
    // Until a status arrives, the profile's initial wish decides; after that, the filter's
    // blockNotices does.
    const bool wish = status_ ? status_->blockNotices : options_.initialWantsNotices;
    if (!reachable_ || !wish || noticeRegistered_ || noticeRegistering_ || options_.demo) return;
    noticeRegistering_ = true;
    GuiThread::deliver<bool>(executor_, client_.registerNoticeHandler(), this, [this](GuiThread::Outcome<bool> outcome) {
        noticeRegistering_ = false;
        // A false answer or a failure leaves noticeRegistered_ false, so the next successful
        // refresh tries again. reachable_ is checked again because the filter may have become
        // unreachable meanwhile.
        if (outcome.value && *outcome.value && reachable_) noticeRegistered_ = true;
    });
}

void FilterModel::watch() {
    // Any watcher makes every poll full (see PollCadence) and triggers a full refresh now.
    ++watchers_;
    Q_EMIT watchersChanged(watchers_);
    refresh(true);
}

void FilterModel::unwatch() {
    // Guards the count against an unwatch that has no matching watch.
    if (watchers_ == 0) return;
    --watchers_;
    Q_EMIT watchersChanged(watchers_);
}

void FilterModel::perform(std::function<asio::awaitable<EditNote>()> operation,
                          std::function<void(std::optional<QString> failure, std::optional<QString> unsaved)> finished) {
    // In demo mode an edit does nothing, and finished is never called.
    if (options_.demo) return;
    GuiThread::deliver<EditNote>(executor_, runEdit(std::move(operation)), this,
                                 [this, finished = std::move(finished)](GuiThread::Outcome<EditNote> outcome) {
        std::optional<QString> failure;
        std::optional<QString> unsaved;
        // The failure text also becomes lastError_. With a finished callback, that callback hears
        // both values; without one, the model emits editFailed or editNotSaved itself. A full
        // refresh follows every edit, failed or not.
        if (!outcome.succeeded()) {
            failure = describe(outcome.failure);
            setLastError(*failure);
            // A caller that hears the outcome tells the user itself; the
            // application tells every other failure once.
            if (!finished) Q_EMIT editFailed(*failure);
        } else if (outcome.value && *outcome.value) {
            // Made, and in force: only its file waits for room.
            unsaved = QString::fromStdString(**outcome.value);
            if (!finished) Q_EMIT editNotSaved(*unsaved);
        }
        if (finished) finished(failure, unsaved);
        refresh(true);
    });
}

namespace {

// An edit nobody asked for hears its own outcome and tells nobody.
std::function<void(std::optional<QString>, std::optional<QString>)> outcomeFor(FilterModel::Asked asked) {
    if (asked == FilterModel::Asked::byUser) return {};
    return [](std::optional<QString>, std::optional<QString>) {};
}

} // namespace

void FilterModel::setMode(FilterMode mode, Asked asked) {
    // Ask mode needs prompts: with prompts off, onNeedsNotice is called and nothing is sent to the
    // filter.
    if (mode.kind == FilterMode::Kind::ask && !promptsEnabled_) {
        if (onNeedsNotice) onNeedsNotice();
        return;
    }
    perform([client = &client_, mode] { return noteOf(client->setMode(mode)); }, outcomeFor(asked));
}

void FilterModel::setPolicy(PromptPolicy policy, Asked asked) {
    perform([client = &client_, policy] { return noteOf(client->setPolicy(policy)); }, outcomeFor(asked));
}

void FilterModel::setRetention(std::int64_t days, Asked asked) {
    perform(
        [client = &client_, days]() -> asio::awaitable<EditNote> {
            // Retention and clearing carry no note, so these edits never report unsaved.
            co_await client->setHistoryRetention(days);
            co_return std::nullopt;
        },
        outcomeFor(asked));
}

void FilterModel::clearHistory() {
    // No callback is given, so the outcome comes as editFailed or editNotSaved.
    perform([client = &client_]() -> asio::awaitable<EditNote> {
        co_await client->clearHistory();
        co_return std::nullopt;
    });
}

void FilterModel::update(Rule rule) {
    perform([client = &client_, rule = std::move(rule)] { return noteOf(client->updateRule(rule)); });
}

void FilterModel::remove(UUID id) {
    perform([client = &client_, id] { return noteOf(client->removeRule(id)); });
}

void FilterModel::replace(std::vector<UUID> ids, std::vector<Rule> rules) {
    // New rules are added before old ones are removed, so a failure part way leaves extra rules
    // rather than missing ones. The note kept is the last unsaved one seen.
    perform([client = &client_, ids = std::move(ids), rules = std::move(rules)]() -> asio::awaitable<EditNote> {
        EditNote note;
        for (const Rule& rule : rules) {
            const auto change = co_await client->addRule(rule);
            if (change.unsaved) note = change.unsaved;
        }
        for (const UUID& id : ids) {
            const auto change = co_await client->removeRule(id);
            if (change.unsaved) note = change.unsaved;
        }
        co_return note;
    });
}

void FilterModel::addMissing(const std::vector<Rule>& rules, std::function<void(AddOutcome)> done) {
    // Only rules with no current rule of the same target and verdict are sent.
    addRules(rulesMissingFrom(rules_, rules), std::move(done));
}

void FilterModel::restoreDefaults(const std::vector<Rule>& defaults, std::function<void(AddOutcome)> done) {
    // Defaults are matched one to one, preferring current rules with the same note.
    addRules(defaultRulesMissingFrom(rules_, defaults), std::move(done));
}

void FilterModel::addRules(std::vector<Rule> missing, std::function<void(AddOutcome)> done) {
    if (options_.demo) {
        // Demo mode reports every rule as added without sending any.
        if (done) done({static_cast<int>(missing.size()), std::nullopt, std::nullopt});
        return;
    }
    // Counted on the connection's side, read on the GUI thread only after the
    // operation ended.
    auto added = std::make_shared<int>(0);
    perform(
        [client = &client_, missing = std::move(missing), added]() -> asio::awaitable<EditNote> {
            EditNote note;
            for (const Rule& rule : missing) {
                const auto change = co_await client->addRule(rule);
                // Counted after each add answers, so on a failure done hears how many got in
                // before it.
                ++*added;
                if (change.unsaved) note = change.unsaved;
            }
            co_return note;
        },
        done ? [done = std::move(done), added](std::optional<QString> failure, std::optional<QString> unsaved) {
            done({*added, std::move(failure), std::move(unsaved)});
        }
             : std::function<void(std::optional<QString>, std::optional<QString>)>{});
}

void FilterModel::setCapture(std::optional<CaptureStatus> capture) {
    if (assignIfChanged(capture_, std::move(capture))) Q_EMIT captureChanged();
}

void FilterModel::setCaptureMessage(std::optional<QString> message) {
    if (assignIfChanged(captureMessage_, std::move(message))) Q_EMIT captureMessageChanged();
}

namespace {

struct CaptureStart {
    std::string message;
    std::optional<CaptureStatus> status;
};

// Starts the capture, then reads its status; a throw from either fails the whole start.
asio::awaitable<CaptureStart> beginCapture(FilterAccess& client, CaptureRequest request) {
    CaptureStart started;
    started.message = co_await client.startCapture(std::move(request));
    started.status = co_await client.captureStatus();
    co_return started;
}

asio::awaitable<std::optional<CaptureStatus>> endCapture(FilterAccess& client) {
    try {
        co_await client.stopCapture();
    } catch (...) {
        // Whatever came of it, the status below says where the capture is.
    }
    // A failure to read the status is not caught here, so stopCapture then clears the shown
    // capture.
    co_return co_await client.captureStatus();
}

} // namespace

void FilterModel::startCapture(const Flow& flow, bool onlyThisDestination) {
    const CaptureRequest request =
        CaptureRequest::forFlow(flow, onlyThisDestination, CaptureRequest::defaultDuration);
    GuiThread::deliver<CaptureStart>(executor_, beginCapture(client_, request), this,
                                     [this](GuiThread::Outcome<CaptureStart> outcome) {
                                         // On failure only the message changes; on success the
                                         // message and status are shown, and pollCapture begins
                                         // following the capture.
                                         if (!outcome.succeeded()) {
                                             setCaptureMessage(describe(outcome.failure));
                                             return;
                                         }
                                         setCaptureMessage(QString::fromStdString(outcome.value->message));
                                         setCapture(outcome.value->status);
                                         pollCapture();
                                     });
}

void FilterModel::pollCapture() {
    captureTimer_.stop();
    // Each poll takes a new round number, and an answer from an older round is dropped. A slow
    // answer therefore cannot overwrite a newer one or start a second timer chain.
    const std::uint64_t round = ++captureRound_;
    GuiThread::deliver<std::optional<CaptureStatus>>(
        executor_, client_.captureStatus(), this, [this, round](GuiThread::Outcome<std::optional<CaptureStatus>> outcome) {
            if (round != captureRound_) return;
            // A failed read clears the capture, and the timer is re-armed only while the capture
            // runs, so polling stops by itself once it ends.
            setCapture(outcome.succeeded() ? *outcome.value : std::nullopt);
            if (capture_ && capture_->state == CaptureStatus::State::running)
                captureTimer_.start(cadence_.captureInterval());
        });
}

void FilterModel::stopCapture() {
    GuiThread::deliver<std::optional<CaptureStatus>>(
        executor_, endCapture(client_), this, [this](GuiThread::Outcome<std::optional<CaptureStatus>> outcome) {
            // Shows the status read after the stop attempt; if that read fails, the shown capture
            // is cleared.
            setCapture(outcome.succeeded() ? *outcome.value : std::nullopt);
        });
}

} // namespace tervanquil
