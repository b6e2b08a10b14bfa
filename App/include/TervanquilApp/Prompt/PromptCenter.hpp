#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include <asio/any_io_executor.hpp>

#include "TervanquilCore/Engine/PromptRequest.hpp"

// Wiring, in the start-up, on the GUI thread (`io` is the filter connection's
// asio context, `time` the process's time source):
//
//   auto center = new PromptCenter(io.get_executor(), time,
//       [&notices](const BlockNotice& notice) { notices.show(notice); }, app);
//   center->openRules = [&] { /* bring the main window forward */ };
//   auto responder = std::make_shared<PromptResponder>(*center);
//   FilterClient client(io.get_executor(), responder, FilterClient::environmentOptions());
//   ... FilterModel model(client, ...); model.setPromptsEnabled(true) once the
//   first-start notice allows it ...
//   center->enqueueLaunchDemos(QCoreApplication::arguments());
//
// The centre comes first so that the responder, which the filter client
// exports, can name it; the command-line mode makes neither.

namespace orv {
class TimeSource;
}

namespace tervanquil {

struct BlockNotice;
class PromptPanel;

// The filter's waiting questions and the one reply each gets: the user's
// answer, a rule another answer made that settles it, or no answer when its
// time is up, whichever comes first; unless the filter withdraws the question
// first, having decided it another way. Lives on the GUI thread; shows the
// prompt panel while anything waits, or while it tells the user that an
// answer came too late.
class PromptCenter : public QObject {
    Q_OBJECT
public:
    // One waiting question.
    struct Pending {
        PromptRequest request;
        // Takes one PromptReply as JSON; callable from any thread. False when
        // the filter had withdrawn the question before the answer came.
        std::function<bool(std::string)> reply;
        // Uptime seconds when it was queued: its countdown and time-out run
        // from here, on a clock that counts sleep and ignores clock changes.
        double started = 0;
        // Tells apart two questions with one identifier, so a time-out ends
        // only its own question.
        std::uint64_t ticket = 0;

        const UUID& id() const { return request.id(); }
    };

    using NoticeHandler = std::function<void(const BlockNotice&)>;

    // Time-outs wait on `executor` (the filter connection's threads) with
    // `time`, and come back to the GUI thread.
    PromptCenter(asio::any_io_executor executor, std::shared_ptr<orv::TimeSource> time, NoticeHandler showNotice,
                 QObject* parent = nullptr);
    ~PromptCenter() override;

    const std::vector<Pending>& queue() const { return queue_; }
    const std::optional<UUID>& selectedID() const { return selectedID_; }
    void setSelectedID(std::optional<UUID> id);
    // The selected question, else the first; null when nothing waits.
    const Pending* selected() const;

    orv::TimeSource& time() const { return *time_; }
    // Null until the first question.
    PromptPanel* panel() const { return panel_.get(); }

    // Run by "Show Rules"; the start-up sets it.
    std::function<void()> openRules;

    void enqueue(PromptRequest request, std::function<void(std::string)> reply);
    // A question the filter may withdraw: `reply` says whether the answer
    // reached it. Returns the ticket withdraw() takes.
    std::uint64_t enqueueQuestion(PromptRequest request, std::function<bool(std::string)> reply);
    // The filter no longer waits for the question with this ticket: it leaves
    // the panel at once, unanswered. With `answered`, the user's answer had
    // already left and crossed the withdrawal: the user is told that it was
    // not used.
    void withdraw(std::uint64_t ticket, bool answered);
    // What the panel tells the user about an answer that came after the
    // filter had decided; empty when there is nothing to tell.
    const QString& note() const { return note_; }
    void dismissNote();
    // No answer means no decision: the filter applies its fallback. Nothing
    // happens for an identifier that is not queued.
    void answer(std::optional<PromptAnswer> answer, const UUID& id);
    void showBlockNotice(const BlockNotice& notice);

    // A made-up question from "/usr/bin/<app>" of the distribution's package
    // `app` to `host`, port 443, 120 s, falling back to deny; with `conflict`
    // it carries two disagreeing rules about that program and host.
    void enqueueDemo(bool conflict, const std::string& host, const std::string& app);
    // The launch arguments' demo questions: "--demo-many" four, then
    // "--demo-prompt" one (with conflict when "--demo-conflict" is given too).
    void enqueueLaunchDemos(const QStringList& arguments);
    static constexpr const char* demoDomain = "webservice.example";

    // The wait a request's time-out arms: not a number or beyond what a
    // timer can hold becomes the longest wait, a negative one none.
    static double boundedTimeout(double seconds);
    // Whole seconds left until the question's deadline, rounded up, never
    // below 0 and never beyond the longest wait.
    std::int64_t remainingSeconds(const Pending& pending) const;
    std::int64_t remainingSeconds(double started, double timeout) const;

Q_SIGNALS:
    void queueChanged();
    void selectionChanged();
    void noteChanged();

private:
    void finish(std::size_t index, std::optional<PromptAnswer> answer);
    Pending take(std::size_t index);
    void afterRemoval(std::size_t index);
    void tellAlreadyDecided(const Flow& flow);
    void settle(const Rule& rule);
    void expire(std::uint64_t ticket);
    void armTimeout(const Pending& pending);
    void showPanel();
    void refit();
    static bool send(const Pending& pending, const std::optional<PromptAnswer>& answer);

    asio::any_io_executor executor_;
    std::shared_ptr<orv::TimeSource> time_;
    NoticeHandler showNotice_;
    std::vector<Pending> queue_;
    std::optional<UUID> selectedID_;
    std::unique_ptr<PromptPanel> panel_;
    std::uint64_t nextTicket_ = 1;
    // The latest questions the user answered, by ticket: a withdrawal that
    // crossed one of those answers names its connection.
    static constexpr std::size_t answersKept = 16;
    std::vector<std::pair<std::uint64_t, Flow>> answered_;
    QString note_;
};

} // namespace tervanquil
