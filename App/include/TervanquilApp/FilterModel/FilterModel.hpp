#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "TervanquilApp/FilterConnection/FilterAccess.hpp"
#include "TervanquilApp/FilterModel/PollCadence.hpp"

namespace tervanquil {

struct ManagedPolicy;

// The application's observable copy of the filter's state, and the one place
// through which the windows change it. Lives on the GUI thread; every filter
// call runs on the connection's executor and its outcome comes back through
// GuiThread, so the GUI thread never waits on the socket. Each signal fires
// only when its value really changed.
//
// One poll at a time: a refresh asked for while one is outstanding is folded
// into a single follow-up refresh (full when any asker wanted it).
class FilterModel : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Demo mode: shows the demo data set and sends nothing for refreshes
        // and edits.
        bool demo = false;
        // Whether block notices are wanted while no status is known.
        bool initialWantsNotices = false;
        PollCadence::Intervals intervals{};
        // The visibility the application assumes while no status is known
        // (afterwards the status's endUserVisible decides).
        bool initialVisibility = true;
        // Whether a session manager says who is at this computer (the
        // start-up passes SystemUsers::sessionManagerRuns()). Without one the
        // filter asks only root, and the windows say why.
        bool sessionManager = true;

        // Both initial values from the organisation's profile. The start-up
        // passes ManagedPolicy::load(ManagedPolicy::preferencesPath), which is
        // the empty policy when the file is missing or not trusted.
        Options& takeProfile(const ManagedPolicy& policy);
    };

    // What one refresh brought back (the connection's side fills it).
    struct RefreshResult;

    FilterModel(FilterAccess& client, asio::any_io_executor executor, Options options, QObject* parent = nullptr);

    FilterAccess& client() const { return client_; }
    const std::optional<FilterStatus>& status() const { return status_; }
    const std::vector<Rule>& rules() const { return rules_; }
    const std::vector<ConnectionRecord>& history() const { return history_; }
    bool reachable() const { return reachable_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    bool promptsEnabled() const { return promptsEnabled_; }
    // The filter turned down this user's registration for its questions:
    // only root or the user of the active local session answers them.
    bool promptsRefused() const { return promptsRefused_; }
    int watchers() const { return watchers_; }
    bool isDemo() const { return options_.demo; }
    bool initialVisibility() const { return options_.initialVisibility; }
    bool initialWantsNotices() const { return options_.initialWantsNotices; }
    bool sessionManagerRuns() const { return options_.sessionManager; }
    const std::optional<CaptureStatus>& capture() const { return capture_; }
    const std::optional<QString>& captureMessage() const { return captureMessage_; }
    void clearCaptureMessage() { setCaptureMessage(std::nullopt); }

    // Every assignment, also of the value it has, tries to register the
    // prompt handler when the filter is reachable.
    void setPromptsEnabled(bool enabled);

    // Called on the GUI thread on every change from unreachable to reachable
    // (the start-up pushes the settings), and when an action needs the
    // first-start notice first.
    std::function<void()> onConnected;
    std::function<void()> onNeedsNotice;

    // Starts polling once; nothing in demo mode.
    void start();
    void refresh(bool full);
    void watch();
    void unwatch();

    // Edits: filter calls, then a full refresh. A failure is kept in
    // lastError until the next successful refresh, and announced with
    // editFailed when the user asked for the edit; an edit in force but not
    // saved yet is announced with editNotSaved. One the application makes
    // on its own (the settings it hands the filter at each connection) goes
    // unannounced: a user must not meet the refusal of a change they never
    // made.
    enum class Asked { byUser, onItsOwn };
    void setMode(FilterMode mode, Asked asked = Asked::byUser);
    void setPolicy(PromptPolicy policy, Asked asked = Asked::byUser);
    void setRetention(std::int64_t days, Asked asked = Asked::byUser);
    void clearHistory();
    void update(Rule rule);
    void remove(UUID id);
    // The new rules are added before the old ones are removed, so a failure
    // part-way leaves the user with both rather than neither.
    void replace(std::vector<UUID> ids, std::vector<Rule> rules);
    // What an addition came to once the filter answered: how many rules it
    // accepted, and the failure that stopped it, if any.
    struct AddOutcome {
        int added = 0;
        std::optional<QString> failure;
        // The filter's note when the rules are in force but not saved yet.
        std::optional<QString> unsaved;
    };
    // The filter's note on an edit it made but could not save yet (a full
    // disk), if any.
    using EditNote = std::optional<std::string>;
    // `done`, when given, hears the outcome before the refresh that follows,
    // and a failure is then its to report (editFailed stays silent).
    // In demo mode nothing is sent and `done` hears the rules that were
    // missing as added.
    void addMissing(const std::vector<Rule>& rules, std::function<void(AddOutcome)> done = {});
    // "Restore Default Rules": adds each standard rule the list no longer
    // holds (defaultRulesMissingFrom), as addMissing does.
    void restoreDefaults(const std::vector<Rule>& defaults, std::function<void(AddOutcome)> done = {});

    // A capture of the flow's application (and, when asked, of its
    // destination alone) for 300 seconds, followed while it runs. These call
    // the filter in demo mode too; failures go to captureMessage.
    void startCapture(const Flow& flow, bool onlyThisDestination);
    void stopCapture();

Q_SIGNALS:
    void statusChanged();
    void rulesChanged();
    void historyChanged();
    void reachableChanged(bool reachable);
    void lastErrorChanged();
    void promptsEnabledChanged(bool enabled);
    void promptsRefusedChanged();
    void watchersChanged(int watchers);
    void captureChanged();
    void captureMessageChanged();
    // A refused or failed edit, with the text for the user.
    void editFailed(const QString& message);
    // An edit the user asked for that is in force but not saved yet, with
    // the filter's words on it.
    void editNotSaved(const QString& message);

private:
    void addRules(std::vector<Rule> missing, std::function<void(AddOutcome)> done);
    void beginRefresh(bool full);
    void finishRefresh(RefreshResult result);
    void answerTimedOut();
    void becomeUnreachable(const QString& message);
    void schedulePoll();
    void pollTick();
    void syncPromptHandler();
    void syncNoticeHandler();
    void perform(std::function<asio::awaitable<EditNote>()> operation,
                 std::function<void(std::optional<QString> failure, std::optional<QString> unsaved)> finished = {});
    void setLastError(std::optional<QString> message);
    void setReachable(bool reachable);
    void setCapture(std::optional<CaptureStatus> capture);
    void setCaptureMessage(std::optional<QString> message);
    void pollCapture();

    FilterAccess& client_;
    asio::any_io_executor executor_;
    Options options_;
    PollCadence cadence_;

    std::optional<FilterStatus> status_;
    std::vector<Rule> rules_;
    std::vector<ConnectionRecord> history_;
    bool reachable_ = false;
    std::optional<QString> lastError_;
    bool promptsEnabled_ = false;
    bool promptsRefused_ = false;
    int watchers_ = 0;
    bool registered_ = false;
    bool noticeRegistered_ = false;
    bool registering_ = false;
    bool noticeRegistering_ = false;

    bool polling_ = false;
    QTimer pollTimer_;
    QTimer answerTimer_;
    bool inFlight_ = false;
    bool pending_ = false;
    bool pendingFull_ = false;

    std::optional<CaptureStatus> capture_;
    std::optional<QString> captureMessage_;
    QTimer captureTimer_;
    // Answers of an older capture poll are dropped.
    std::uint64_t captureRound_ = 0;
};

} // namespace tervanquil
