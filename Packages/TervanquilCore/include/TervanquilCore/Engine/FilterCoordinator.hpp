#pragma once

#include "TervanquilCore/Model/AppCounters.hpp"
#include "TervanquilCore/Engine/AuditEvent.hpp"
#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Engine/FilterRuntime.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Engine/UserPrompter.hpp"
#include "TervanquilCore/Base/Actor.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/HistoryStore.hpp"

#include "OrvCore/Locked.hpp"
#include "OrvCore/TimeSource.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tervanquil {

// No code could unlock the filter now; what() is the reason, as the unlock
// itself would give it.
class UnlockUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The filter engine's one stateful object: it books every decided flow,
// asks the user about paused ones, puts the managed policy and the helpdesk
// unlock in force, and keeps the user's mode and prompt policy. The flow
// callbacks decide from the FilterRuntime on their own; the coordinator is
// that state's only writer.
//
// An actor: every operation runs on the coordinator's strand, one at a time,
// but an operation that waits for the rule store, the history store or the
// user lets others run meanwhile. The coordinator must outlive the work it
// started on its executor (bookings start flushes, questions run as tasks).
class FilterCoordinator {
public:
    // "settings.json"
    struct Settings {
        FilterMode mode;
        PromptPolicy policy;
        // Days the history keeps, when a user chose them (absent from files
        // written before the filter kept them).
        std::optional<std::int64_t> retentionDays;

        bool operator==(const Settings&) const = default;
    };

    // "unlock.json"; times in seconds of the uptime clock.
    struct UnlockState {
        std::optional<std::string> bootID;
        std::optional<std::string> challenge;
        std::optional<double> challengeUptime;
        std::optional<double> untilUptime;
        bool showUI = false;

        bool operator==(const UnlockState&) const = default;
    };

    struct UnlockResult {
        enum class Kind { granted, refused };

        Kind kind = Kind::refused;
        Date until{};        // granted only: wall-clock end
        bool showUI = false; // granted only
        std::string key;     // granted only: the signing key's name
        std::string message; // refused only: a sentence for the user

        static UnlockResult granted(Date until, bool showUI, std::string key) {
            return {Kind::granted, until, showUI, std::move(key), {}};
        }
        static UnlockResult refused(std::string message) { return {Kind::refused, {}, false, {}, std::move(message)}; }

        bool operator==(const UnlockResult&) const = default;
    };

    struct Files {
        std::optional<std::filesystem::path> settings; // absent: never read or written
        std::optional<std::filesystem::path> unlock;
        std::optional<std::filesystem::path> counters;
    };

    using SessionRuleHandler = std::function<void(std::int32_t pid)>;
    using AuditHandler = std::function<void(const AuditEvent&)>;
    using NoticeHandler = std::function<void(const BlockNotice&)>;

    // Reads the three files (silently keeping the initial values for any
    // that is missing or broken) and puts the stored mode and policy into the
    // runtime. Neither rules nor the managed policy reach the runtime here:
    // the caller runs refreshRules() and applyManagedPolicy() at start.
    // `time` gives the dates, the uptime of unlocks and request codes, and
    // the prompt time-out's wait.
    FilterCoordinator(asio::any_io_executor executor, std::shared_ptr<FilterRuntime> runtime,
                      std::shared_ptr<RuleStore> rules, std::shared_ptr<HistoryStore> history,
                      std::shared_ptr<UserPrompter> prompter, Files files, std::string deviceTag,
                      std::shared_ptr<orv::TimeSource> time, std::string bootID);

    FilterCoordinator(const FilterCoordinator&) = delete;
    FilterCoordinator& operator=(const FilterCoordinator&) = delete;

    const std::shared_ptr<FilterRuntime>& runtime() const { return runtime_; }

    // Handlers run inside the operation that raises their event; an event
    // without a handler is dropped.
    asio::awaitable<void> setSessionRuleHandler(SessionRuleHandler handler);
    asio::awaitable<void> setAuditHandler(AuditHandler handler);
    asio::awaitable<void> setNoticeHandler(NoticeHandler handler);

    // Rules
    asio::awaitable<void> refreshRules();
    // A rule sent with the managed origin is stored as a user rule.
    asio::awaitable<void> add(Rule rule);
    // Whether a stored user or baseline rule was replaced; a managed rule,
    // or a change into the managed tier, changes nothing.
    asio::awaitable<bool> update(Rule rule);
    asio::awaitable<bool> removeRule(UUID id);
    // False, changing nothing, while a profile is configured.
    asio::awaitable<bool> setManagedRules(std::vector<Rule> rules);
    // Whether setManagedRules() would refuse now, asked before its rules are read.
    asio::awaitable<bool> managedRulesLocked();
    asio::awaitable<void> appDidExit(std::int32_t pid);
    asio::awaitable<std::vector<Rule>> allRules();
    // allRules() as the service sends it: see RuleStore::encodedRules().
    asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> encodedRules();

    // Mode and prompt policy; both answer whether the change took effect.
    // Throw NotSaved when it did but its file could not be written (it is
    // written again at every tick until it is saved).
    asio::awaitable<bool> setMode(FilterMode mode);
    asio::awaitable<bool> setPolicy(PromptPolicy policy);

    // Booking
    asio::awaitable<void> record(Flow flow, Verdict verdict, Reason reason, std::optional<Verdict> wouldBe);
    asio::awaitable<void> noteDenied(Flow flow, Reason reason);
    // A flow decided without the user, as record() takes it.
    struct Decided {
        Flow flow;
        Verdict verdict = Verdict::allow;
        Reason reason;
        std::optional<Verdict> wouldBe;
        // Several flows booked as one, `flow` the first of them and
        // `lastDate` when the last was seen (ConnectionRecord::flowCount).
        std::int64_t count = 1;
        std::optional<Date> lastDate{};
    };
    // record() of each flow in order, followed by noteDenied() for a denied
    // one, all in one turn of the coordinator. While a flush is writing and
    // bookingBacklog records wait behind it, it returns only once they are
    // on their way to the file: a history that falls behind slows the
    // bookings rather than filling memory.
    asio::awaitable<void> recordAll(std::vector<Decided> flows);
    // recordAll()'s bookings, done at once, for a caller that books from a
    // job of its own on strand(): the flow path's booking, which a
    // coroutine's hops between threads would cost several wake-ups per
    // flow. Call it only on strand(). True when bookingBacklog records wait
    // behind a flush: the caller then awaits flush() before it books more.
    bool recordAllNow(const std::vector<Decided>& flows);
    const ActorStrand& strand() const { return strand_; }
    // Decided flows may wait elsewhere for their booking (the flow path's
    // list) rather than wake a thread each: `intake` books what waits there,
    // called on strand() before every flush and before the coordinator
    // counts, shows or clears what it booked, and before a new managed
    // policy applies; so a flow that waits is written within the flush's
    // interval and is never missing from an answer. Empty: no more calls;
    // returns once a call in progress has ended. Callable from any thread
    // but from within the intake.
    void setIntake(std::function<void()> intake);
    // Whether booking this flow is heard outside the coordinator at once (an
    // audit line, a block notice): such a flow must not wait for the intake.
    // Callable from any thread.
    bool bookingIsHeard(Verdict verdict, const Reason& reason) const;
    // Writes the records of earlier failed flushes and the buffer, in
    // booking order, with one append. When the store could not write them
    // they are kept for the next flush, at most historyBacklog records (the
    // oldest go first); a failure is never thrown. Flushes write one at a
    // time: one returns only after the batches earlier ones took.
    asio::awaitable<void> flush();
    // For a daemon that is going: the history gives up any prune, running or
    // to come, so the last flush only appends. Callable from any thread.
    void stopHistoryPruning();
    // Why the history is not being written, as the last flush found it;
    // absent once a flush wrote its records.
    struct HistoryFailure {
        std::string reason;
        std::int64_t kept = 0;    // records waiting for the next flush
        std::int64_t dropped = 0; // records lost since the writes began failing

        bool operator==(const HistoryFailure&) const = default;
    };
    asio::awaitable<std::optional<HistoryFailure>> historyFailure();
    asio::awaitable<std::int64_t> flowsDecided();
    asio::awaitable<std::vector<AppCount>> appCounts();
    asio::awaitable<std::vector<ConnectionRecord>> recentHistory(std::int64_t limit);
    // recentHistory() as the service sends it, the JSON of the list, each
    // record encoded as it is read: the whole history is held once, as its
    // text, not also as records and a document. Null when a record cannot
    // be encoded.
    asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> encodedHistory(std::int64_t limit);
    asio::awaitable<void> setHistoryRetention(std::int64_t days);
    asio::awaitable<void> clearHistory();

    // Prompts: the verdict a paused flow resumes with, and why it was
    // given, as the flow was booked.
    struct Resolution {
        Verdict verdict = Verdict::deny;
        Reason reason;

        bool operator==(const Resolution&) const = default;
    };
    asio::awaitable<Resolution> resolve(Flow flow, std::optional<std::vector<Rule>> conflict);
    asio::awaitable<std::int64_t> pendingPrompts();
    // For a daemon that is going: every question still open ends now as a
    // time-out would (the fallback, booked once for each of its flows), and
    // later flows get the fallback without a question.
    asio::awaitable<void> endQuestions();

    // Managed policy: takeInManagedPolicy() and then applyHistoryRetention().
    asio::awaitable<void> applyManagedPolicy(ManagedPolicy policy);
    // Its two steps, for a start that waits only for the first: the
    // profile's rules, mode, prompt policy and lifeline decide flows once
    // it is done; then the history is cut to the profile's retention, if
    // it sets one (a full history takes a while to rewrite).
    asio::awaitable<void> takeInManagedPolicy(ManagedPolicy policy);
    asio::awaitable<void> applyHistoryRetention();
    // The days the history keeps: the profile's, else the user's, else the
    // filter's own fourteen, as keptRetentionDays() makes them.
    std::int64_t retentionDaysInForce() const;
    static constexpr std::int64_t defaultRetentionDays = 14;
    // The retention the history keeps for the days asked for: at least a
    // day, as the store's limits make it, and no ceiling: a huge figure
    // (2^63-1) means "never prune by age", and the store counts its seconds
    // as a double, so nothing overflows. The status reports this, never a
    // figure the history does not keep.
    static std::int64_t keptRetentionDays(std::int64_t days);
    asio::awaitable<bool> endUserVisible();
    asio::awaitable<bool> userRulesLocked();
    asio::awaitable<bool> captureAllowed();
    asio::awaitable<void> auditCapture(std::string message, std::optional<std::string> sensitive);
    asio::awaitable<void> auditRefusal(std::string phrase);

    // Ends an unlock whose time is over and saves the rules where their
    // last change could not be saved; the filter's upkeep runs it.
    asio::awaitable<void> tick();
    // Helpdesk unlock. A request code is handed out only where a code could
    // unlock: otherwise unlockChallenge() throws UnlockUnavailable with the
    // reason the unlock itself would be refused for.
    asio::awaitable<std::string> unlockChallenge();
    asio::awaitable<UnlockResult> redeemUnlock(std::string code);
    asio::awaitable<void> endUnlock();

    asio::awaitable<FilterStatus> status(bool appConnected, std::string version);
    // Sentences about what the flow source cannot do as it should here,
    // added to every status's warnings from then on; from any thread.
    void setSourceWarnings(std::vector<std::string> warnings);
    // Reads how many packets of new flows were dropped before they were
    // decided since the flow source started, for every status from then on;
    // from any thread.
    void countFlowsDroppedUnasked(std::function<std::int64_t()> count);
    // Why the profile file is not taken in (the policy in force stays), in
    // every status's warnings until it is cleared; from any thread.
    void setProfileWarning(std::optional<std::string> warning);

    // How long a request code stays open, in seconds of uptime.
    static constexpr double requestLifetime = 300;
    // Rules from which on a rebuilt index hands the freed memory back.
    static constexpr std::size_t largeRuleList = 10000;
    // Buffered records that make a booking start a flush.
    static constexpr std::size_t flushThreshold = 200;
    // Records of failed flushes kept for the next one: about a minute of a
    // busy machine, a few megabytes.
    static constexpr std::size_t historyBacklog = 10000;
    // Booked records that may wait while a flush writes before recordAll()
    // waits for the file.
    static constexpr std::size_t bookingBacklog = 20 * flushThreshold;
    // The characters of a request code: no I or O, no 0 or 1.
    static constexpr std::string_view requestAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // Whether `text` has the form of a request code (the device tag, "-"
    // and 8 characters of the alphabet), not of a sentence refusing one.
    static constexpr bool isRequestCode(std::string_view text) {
        constexpr std::size_t drawn = 8;
        if (text.size() < drawn + 2 || text[text.size() - drawn - 1] != '-') return false;
        for (const char c : text.substr(text.size() - drawn)) {
            if (requestAlphabet.find(c) == std::string_view::npos) return false;
        }
        for (const char c : text) {
            if (c == ' ' || c == '\n') return false;
        }
        return true;
    }
    // The status warning while the unlock file lacks the latest unlock
    // change; the reason follows it.
    static constexpr std::string_view unlockUnsavedWarning =
        "The latest unlock change is not saved yet and would be lost if the filter restarted now; it keeps trying: ";

private:
    struct PromptKey {
        std::string app;
        std::string destination;
        std::optional<std::int64_t> port;
        Transport transport;

        static PromptKey of(const Flow& flow);
        bool operator==(const PromptKey&) const = default;
    };
    struct PromptKeyHash {
        size_t operator()(const PromptKey& key) const noexcept;
    };
    struct PromptTask;
    struct FlushTurn;
    struct QuestionsEnd;

    // Bodies of the asynchronous operations, run on the strand.
    asio::awaitable<void> refreshRulesHere();
    asio::awaitable<void> addHere(Rule rule);
    asio::awaitable<bool> updateHere(Rule rule);
    asio::awaitable<bool> removeRuleHere(UUID id);
    asio::awaitable<bool> setManagedRulesHere(std::vector<Rule> rules);
    asio::awaitable<void> appDidExitHere(std::int32_t pid);
    asio::awaitable<std::vector<Rule>> allRulesHere();
    asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> encodedRulesHere();
    asio::awaitable<void> flushHere();
    asio::awaitable<void> recordAllHere(std::vector<Decided> flows);
    asio::awaitable<std::vector<ConnectionRecord>> recentHistoryHere(std::int64_t limit);
    asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> encodedHistoryHere(std::int64_t limit);
    asio::awaitable<void> setHistoryLimitsHere(std::int64_t days);
    asio::awaitable<void> setHistoryRetentionHere(std::int64_t days);
    asio::awaitable<void> clearHistoryHere();
    asio::awaitable<Resolution> resolveHere(Flow flow);
    asio::awaitable<Resolution> ask(Flow flow, std::shared_ptr<PromptTask> task);
    // Open questions whose flows a change has decided end with that decision.
    void reconsiderQuestions();
    asio::awaitable<void> applyManagedPolicyHere(ManagedPolicy policy);
    asio::awaitable<void> takeInManagedPolicyHere(ManagedPolicy policy);
    asio::awaitable<void> applyHistoryRetentionHere();
    asio::awaitable<FilterStatus> statusHere(bool appConnected, std::string version);
    asio::awaitable<void> tickHere();

    // Steps that never suspend, called on the strand.
    bool setModeNow(const FilterMode& mode);
    void throwIfSettingsUnsaved() const;
    bool setPolicyNow(const PromptPolicy& policy);
    void recordNow(const Flow& flow, Verdict verdict, const Reason& reason, std::optional<Verdict> wouldBe,
                   std::int64_t count = 1, std::optional<Date> lastDate = std::nullopt);
    // recordNow(), then noteDeniedNow() for a denied flow: how every flow
    // decided here or at once is booked.
    void bookNow(const Flow& flow, Verdict verdict, const Reason& reason, std::optional<Verdict> wouldBe,
                 std::int64_t count = 1, std::optional<Date> lastDate = std::nullopt);
    // The outcome of a question that failed: the fallback, as after a
    // time-out, with a warning for the log.
    Resolution unanswered(const std::exception_ptr& failure);
    // `count` flows booked as one record get one line that says how many.
    void auditDecision(const Flow& flow, Verdict verdict, const Reason& reason, std::int64_t count = 1);
    // Books what waits for the intake; on the strand.
    void takeIntake();
    // What bookingIsHeard() reads, set on the strand where managed_ changes.
    void noteHeardBookings();
    // `count` denials booked as one record: one of them may be announced,
    // the others count as not announced.
    void noteDeniedNow(const Flow& flow, const Reason& reason, std::int64_t count = 1);
    void audit(AuditEvent::Level level, std::string message, std::optional<std::string> sensitive = std::nullopt);
    // For a message whose outside values were escaped field by field.
    void auditEscapedEvent(AuditEvent::Level level, std::string message, std::optional<std::string> sensitive);
    bool endUserVisibleNow() const;
    bool userRulesLockedNow() const;
    bool unlockActive() const;
    bool requestOpen() const;
    void tickNow();
    std::string unlockChallengeNow();
    UnlockResult redeemUnlockNow(const std::string& code);
    void endUnlockNow();
    FilterMode modeInForce() const;

    void saveSettings();
    void saveUnlock();
    void saveCounters();
    void loadFiles();

    ActorStrand strand_;
    // The rule store's lists the runtime's index was last built from.
    std::vector<RuleIndex::SharedRules> indexedRules_;
    const std::shared_ptr<FilterRuntime> runtime_;
    const std::shared_ptr<RuleStore> rules_;
    const std::shared_ptr<HistoryStore> history_;
    const std::shared_ptr<UserPrompter> prompter_;
    const Files files_;
    AppCounters counters_;
    bool countersDirty_ = false;
    AppCountersText countersText_;
    std::optional<std::string> settingsUnsaved_; // why the settings file lacks the latest change
    std::optional<std::string> unlockUnsaved_;   // why the unlock file lacks the latest change
    const std::string deviceTag_;
    const std::shared_ptr<orv::TimeSource> time_;
    const std::string bootID_;
    ManagedPolicy managed_;
    FilterMode userMode_ = FilterMode::monitorOnly();
    PromptPolicy userPolicy_;
    std::optional<std::int64_t> userRetentionDays_;
    bool retentionForced_ = false; // the history's limits are a profile's
    UnlockState unlockState_;
    double startedAfterBoot_ = 0;
    NoticeHandler noticeHandler_;
    AuditHandler auditHandler_;
    bool hadPolicy_ = false;
    std::optional<double> lastNotice_;
    std::int64_t suppressedDenials_ = 0;
    SessionRuleHandler sessionRuleHandler_;
    std::unordered_map<PromptKey, std::shared_ptr<PromptTask>, PromptKeyHash> inFlight_;
    // Made on the strand by the first question or endQuestions().
    std::shared_ptr<QuestionsEnd> questionsEnd_;
    std::vector<ConnectionRecord> buffer_;
    // Records a failed flush could not write, older than the buffer's.
    std::vector<ConnectionRecord> unwritten_;
    std::optional<HistoryFailure> historyFailure_;
    orv::Locked<std::vector<std::string>> sourceWarnings_{{}};
    orv::Locked<std::function<std::int64_t()>> droppedUnasked_{{}};
    orv::Locked<std::optional<std::string>> profileWarning_{std::nullopt};
    // Flushes write in turn, made on the strand by the first flush.
    std::shared_ptr<FlushTurn> flushTurn_;
    // A flush started by the threshold that has not taken the buffer yet:
    // one is enough, however many records come meanwhile.
    bool flushStarted_ = false;
    std::int64_t flowsDecided_ = 0;
    struct Intake {
        std::mutex lock;
        std::condition_variable idle;
        std::function<void()> books;
        bool running = false;
    };
    Intake intake_;
    std::atomic<LogDecisions> loggedDecisions_{LogDecisions::off};
    std::atomic<bool> blockNotices_{false};
};

Json toJson(const FilterCoordinator::Settings& settings);
void fromJson(const Json& json, FilterCoordinator::Settings& out);
Json toJson(const FilterCoordinator::UnlockState& state);
void fromJson(const Json& json, FilterCoordinator::UnlockState& out);

// The failure as one sentence for the user and the log.
std::string describe(const FilterCoordinator::HistoryFailure& failure);

} // namespace tervanquil
