/*
 * Keeps the queue of connection questions that wait for the user, and which of them is selected.
 * Each question holds its reply callback, its start on the uptime clock and a ticket number.
 * enqueueQuestion adds a question, shows the panel and arms a timeout. answer, expire and withdraw
 * remove one, and afterRemoval then moves the selection, emits the signals and refits or hides the
 * panel. An answer that makes a rule also settles the other queued questions it matches, and
 * recent answered tickets are kept so that a late withdrawal can be reported as already decided.
 */
#include "TervanquilApp/Prompt/PromptCenter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QTimer>

#include <asio/awaitable.hpp>

#include "OrvCore/TimeSource.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptTexts.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Model/RuleMatcher.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {

namespace {

// Ends at `deadline` on the uptime clock, or earlier when the wait fails:
// either way the question's time is up.
asio::awaitable<bool> waitUntil(std::shared_ptr<orv::TimeSource> time, double deadline) {
    // The sleep is clamped at zero, so a deadline that has already passed ends the wait at once.
    try {
        co_await time->sleep(std::max(0.0, deadline - time->uptime()));
    } catch (...) {
    }
    // True on failure as well: the caller only needs to know that the wait is over.
    co_return true;
}

} // namespace

PromptCenter::PromptCenter(asio::any_io_executor executor, std::shared_ptr<orv::TimeSource> time,
                           NoticeHandler showNotice, QObject* parent)
    : QObject(parent), executor_(std::move(executor)), time_(std::move(time)), showNotice_(std::move(showNotice)) {}

PromptCenter::~PromptCenter() = default;

// std::clamp cannot order NaN, so NaN becomes the longest wait. Negative values become 0, and
// larger ones are cut to the longest: -5 gives 0.
double PromptCenter::boundedTimeout(double seconds) {
    if (std::isnan(seconds)) return orv::TimeSource::longest;
    return std::clamp(seconds, 0.0, orv::TimeSource::longest);
}

std::int64_t PromptCenter::remainingSeconds(double started, double timeout) const {
    // Rounded up, so 0.3 s left still reads 1. For example, started 100, timeout 30 and uptime
    // 125.2 give ceil(4.8) = 5; past the deadline, the clamp shows 0.
    const double left = std::ceil(started + boundedTimeout(timeout) - time_->uptime());
    return static_cast<std::int64_t>(std::clamp(left, 0.0, orv::TimeSource::longest));
}

std::int64_t PromptCenter::remainingSeconds(const Pending& pending) const {
    return remainingSeconds(pending.started, pending.request.timeout);
}

void PromptCenter::setSelectedID(std::optional<UUID> id) {
    // No signal when nothing changes, so the list's row change, which calls back here, ends the
    // round trip.
    if (selectedID_ == id) return;
    selectedID_ = std::move(id);
    Q_EMIT selectionChanged();
}

// Falls back to the front when no ID is selected or the selected question is gone; null only for
// an empty queue.
const PromptCenter::Pending* PromptCenter::selected() const {
    if (queue_.empty()) return nullptr;
    if (selectedID_) {
        for (const Pending& pending : queue_)
            if (pending.id() == *selectedID_) return &pending;
    }
    return &queue_.front();
}

void PromptCenter::enqueue(PromptRequest request, std::function<void(std::string)> reply) {
    // A plain reply always counts as delivered, so an answer given through this path is never
    // reported as already decided.
    enqueueQuestion(std::move(request), [reply = std::move(reply)](std::string data) {
        if (reply) reply(std::move(data));
        return true;
    });
}

std::uint64_t PromptCenter::enqueueQuestion(PromptRequest request, std::function<bool(std::string)> reply) {
    // The ticket counter only grows, so a timer or withdrawal for a removed question can never
    // reach a later one.
    queue_.push_back(Pending{std::move(request), std::move(reply), time_->uptime(), nextTicket_++});
    // Copied before the signals and showPanel run, so armTimeout and the returned ticket do not
    // read through queue_ after slots may have changed it.
    const Pending pending = queue_.back();
    // An existing selection stays.
    const bool selects = !selectedID_;
    if (selects) selectedID_ = pending.id();
    Q_EMIT queueChanged();
    if (selects) Q_EMIT selectionChanged();
    showPanel();
    armTimeout(pending);
    return pending.ticket;
}

void PromptCenter::armTimeout(const Pending& pending) {
    // Uses the same bounding as remainingSeconds, so the timer and the shown countdown end
    // together.
    const double deadline = pending.started + boundedTimeout(pending.request.timeout);
    GuiThread::deliver<bool>(executor_, waitUntil(time_, deadline), this,
                             [this, ticket = pending.ticket](GuiThread::Outcome<bool>) { expire(ticket); });
}

void PromptCenter::expire(std::uint64_t ticket) {
    // Answered or settled meanwhile: nothing left to do.
    const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.ticket == ticket; });
    // A timeout finishes with no answer: send encodes an empty answer, and no rule is made.
    if (it != queue_.end()) finish(static_cast<std::size_t>(it - queue_.begin()), std::nullopt);
}

void PromptCenter::answer(std::optional<PromptAnswer> answer, const UUID& id) {
    const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.id() == id; });
    if (it != queue_.end()) finish(static_cast<std::size_t>(it - queue_.begin()), std::move(answer));
}

// Returns true when there is no reply callback; otherwise it returns whatever the callback reports
// about delivery.
bool PromptCenter::send(const Pending& pending, const std::optional<PromptAnswer>& answer) {
    std::string data;
    try {
        data = TervanquilIPC::encode(PromptReply{answer, false});
    } catch (...) {
        // Empty data reads as no answer on the filter's side.
    }
    return !pending.reply || pending.reply(std::move(data));
}

PromptCenter::Pending PromptCenter::take(std::size_t index) {
    // Moved out before erase, so the question outlives its slot in the queue.
    Pending question = std::move(queue_[index]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    return question;
}

void PromptCenter::finish(std::size_t index, std::optional<PromptAnswer> answer) {
    // Taken out before the reply and before settle, so settle's scan never meets the answered
    // question itself.
    const Pending question = take(index);
    const bool delivered = send(question, answer);

    if (answer && !delivered) {
        // The filter had decided before the answer came: it made no rule, so
        // none settles the others either.
        tellAlreadyDecided(question.request.flow);
    } else if (answer) {
        answered_.emplace_back(question.ticket, question.request.flow);
        // Only the newest answersKept tickets are remembered; the oldest is dropped first.
        if (answered_.size() > answersKept) answered_.erase(answered_.begin());
        // When makeRule gives no rule, no other question is settled.
        if (const auto rule = answer->makeRule(question.request.flow, time_->now())) settle(*rule);
    }
    // Runs after settle may have removed more questions, so the selection and the panel follow the
    // final queue.
    afterRemoval(index);
}

// A ticket that is still queued is dropped without a reply. Otherwise, when answered is set, a
// ticket found among the kept answers leaves them and is reported as already decided; in any other
// case nothing happens.
void PromptCenter::withdraw(std::uint64_t ticket, bool answered) {
    const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.ticket == ticket; });
    if (it != queue_.end()) {
        const auto index = static_cast<std::size_t>(it - queue_.begin());
        take(index);
        afterRemoval(index);
        return;
    }
    if (!answered) return;
    const auto kept = std::find_if(answered_.begin(), answered_.end(), [&](const auto& a) { return a.first == ticket; });
    if (kept == answered_.end()) return;
    const Flow flow = kept->second;
    answered_.erase(kept);
    tellAlreadyDecided(flow);
}

void PromptCenter::tellAlreadyDecided(const Flow& flow) {
    // One note at a time: a newer one replaces the text of the last.
    note_ = PromptTexts::alreadyDecided(flow);
    Q_EMIT noteChanged();
    showPanel();
}

void PromptCenter::dismissNote() {
    if (note_.isEmpty()) return;
    note_.clear();
    Q_EMIT noteChanged();
    // With questions left, the panel refits around the vanished note; with none, it hides.
    if (!queue_.empty()) refit();
    else if (panel_) panel_->hide();
}

// The selection moves to the question that took the removed one's place,
// else to the new last one.
void PromptCenter::afterRemoval(std::size_t index) {
    const bool stillThere = selectedID_ && std::any_of(queue_.begin(), queue_.end(), [&](const Pending& p) {
                                return p.id() == *selectedID_;
                            });
    const std::optional<UUID> before = selectedID_;
    if (!stillThere) {
        if (queue_.empty()) selectedID_.reset();
        else selectedID_ = queue_[std::min(index, queue_.size() - 1)].id();
    }
    Q_EMIT queueChanged();
    // Compared with the earlier value, so removing an unselected question emits only queueChanged.
    if (selectedID_ != before) Q_EMIT selectionChanged();

    // A note keeps the panel up even when the queue is empty.
    if (!queue_.empty() || !note_.isEmpty()) refit();
    else if (panel_) panel_->hide();
}

void PromptCenter::settle(const Rule& rule) {
    const Date now = time_->now();
    // Each settled asker gets a Once answer with the rule's verdict, sent without a rule of its
    // own.
    const PromptAnswer once{rule.verdict, PromptAnswer::Lifetime::once, PromptAnswer::Scope::hostAndPort};
    std::vector<Pending> settled;
    // The index advances only when nothing was erased, because erase shifts the next question into
    // slot i.
    for (std::size_t i = 0; i < queue_.size();) {
        const Pending& pending = queue_[i];
        // A conflict waits for the user's own word.
        const bool matched = !pending.request.conflictingRules &&
                             RuleMatcher::evaluate(pending.request.flow, {rule}, now).kind ==
                                 RuleMatcher::Outcome::Kind::verdict;
        // Matched questions leave without a signal of their own; finish's afterRemoval emits
        // queueChanged once for all of them.
        if (matched) {
            settled.push_back(std::move(queue_[i]));
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // Every asker waits for its own reply, copies of one question too.
    for (const Pending& pending : settled) send(pending, once);
}

void PromptCenter::showBlockNotice(const BlockNotice& notice) {
    // Without a handler, block notices are dropped.
    if (showNotice_) showNotice_(notice);
}

void PromptCenter::showPanel() {
    // Created on the first question or note and kept for the centre's lifetime; later showings
    // reuse it.
    if (!panel_) panel_ = std::make_unique<PromptPanel>(*this);
    panel_->show();
    panel_->raise();
    refit();
}

void PromptCenter::refit() {
    // After the views have taken in the change.
    if (panel_) QTimer::singleShot(0, panel_.get(), [panel = panel_.get()] { panel->refit(); });
}

// Queues a made-up question whose reply discards the answer. With conflict, it carries an allow
// rule and a deny rule for the same app and host, so the card shows the conflict box and starts on
// Once.
void PromptCenter::enqueueDemo(bool conflict, const std::string& host, const std::string& app) {
    PromptRequest request;
    ProcessIdentity& process = request.flow.process;
    process.pid = 4242;
    // A program from the distribution's packages; its package names it.
    process.path = "/usr/bin/" + app;
    process.signingID = app;
    // Makes PromptTexts::developer read "Distribution package".
    process.isApple = true;
    request.flow.id = UUID::random();
    request.flow.date = time_->now();
    request.flow.destination = Destination(host, "192.0.2.44", 443);
    request.flow.transport = Transport::tcp();
    if (conflict) {
        Rule rule;
        rule.origin = RuleOrigin::user;
        // About this very question, whatever host it names.
        rule.app = AppMatch::identifier(app);
        rule.destination = DestinationMatch::host(host);
        rule.duration = RuleDuration::always();
        rule.createdAt = time_->now();
        Rule allow = rule;
        allow.id = UUID::random();
        allow.verdict = Verdict::allow;
        Rule deny = rule;
        deny.id = UUID::random();
        deny.verdict = Verdict::deny;
        request.conflictingRules = std::vector<Rule>{allow, deny};
    }
    // The card's countdown starts at "Denied in 120 s".
    request.timeout = 120;
    request.fallback = Verdict::deny;
    enqueue(std::move(request), [](std::string) {});
}

void PromptCenter::enqueueLaunchDemos(const QStringList& arguments) {
    // Four questions, so the list appears above the card.
    if (arguments.contains(QStringLiteral("--demo-many"))) {
        enqueueDemo(false, "git.codeforge.example", "firefox-esr");
        enqueueDemo(false, "imap.postbay.example", "thunderbird");
        enqueueDemo(false, "sync.cloudnest.example", "syncthing");
        enqueueDemo(false, "assets.edgecache.example", "firefox-esr");
    }
    if (arguments.contains(QStringLiteral("--demo-prompt")))
        enqueueDemo(arguments.contains(QStringLiteral("--demo-conflict")), std::string("api.") + demoDomain,
                    "firefox-esr");
}

} // namespace tervanquil
