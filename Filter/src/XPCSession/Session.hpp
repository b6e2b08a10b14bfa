#pragma once

// The plumbing of one connection's session: what every handler shares, how
// a typed answer goes out, and how the handlers of each area are declared.
// The handlers themselves live in one file per area beside this one.

#include "Filter/FilterXPCService.hpp"

#include <OrvCore/Locked.hpp>
#include <PlatformKit/Interface.hpp>
#include <TervanquilCore/Model/StoreError.hpp>
#include <TervanquilCore/Model/XPCOperations.hpp>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tervanquil {

namespace Op = FilterXPCOperations;

// Replies that copy a whole store (the history, the tallies, a capture) are
// each tens of megabytes while they are built, before the connection can
// weigh them against what its peer may be owed. Only trusted peers may ask
// for them, but a trusted peer's many calls, built side by side, would hold
// gigabytes; so they are built one at a time, whoever asks, each user's in
// turn with the others', and every other call goes between two of them.
class OneAtATime {
public:
    // Runs `start` now, or once the one being built before it has left.
    void enter(uid_t user, std::function<void()> start);
    void leave();

private:
    std::mutex mutex_;
    bool busy_ = false;
    std::map<uid_t, std::deque<std::function<void()>>> waiting_;
    std::deque<uid_t> turns_; // the users waiting, in the order their turns come
};

struct FilterXPCService::Shared {
    Shared(asio::any_io_executor executor, FilterServiceOptions options)
        : executor(std::move(executor)), options(std::move(options)), connections({}) {}

    asio::any_io_executor executor;
    // Set before the first connection is accepted, and not changed after.
    std::optional<FilterServiceParts> parts;
    FilterServiceOptions options;
    // Every accepted connection, so that stop() can end them.
    orv::Locked<std::vector<std::weak_ptr<platformkit::Connection>>> connections;
    OneAtATime wholeStores;

    // Decided anew at every call, from the uid the kernel reported for the
    // connection.
    bool isAdministrator(const platformkit::Call& call) const { return options.isAdministrator(call.peer.uid); }
    // Root, an administrator, or the user at the machine. The executable
    // check of the listener is only a first filter: any user can run the
    // installed program with a library of their own preloaded, so what
    // changes the filter for everyone goes by who the caller is.
    bool mayChangeTheFilter(const platformkit::Call& call) const {
        return options.mayRegister(call.peer.uid) || options.isAdministrator(call.peer.uid);
    }
};

using SharedPtr = std::shared_ptr<FilterXPCService::Shared>;

// The reasons a change is refused, as the user reads them. They travel with
// the refusal, so that every program that shows it explains the real cause.
namespace Refusal {
inline constexpr std::string_view notPermitted =
    "Not allowed: only an administrator or the user at this computer can change the filter.";
// Without a session manager nobody is that user: the reason says so.
inline constexpr std::string_view notPermittedWithoutSessionManager =
    "Not allowed: only an administrator or the user at this computer can change the filter, and no session "
    "manager says who is at this computer.";
inline constexpr std::string_view administratorsOnly =
    "Not allowed: only an administrator can change the connection history.";
inline constexpr std::string_view settingManaged = "Not allowed: this setting is managed by your organisation.";
inline constexpr std::string_view rulesManaged = "Not allowed: rules are managed by your organisation.";
inline constexpr std::string_view historyManaged = "Not allowed: the history is managed by your organisation.";
inline constexpr std::string_view notDone = "The filter could not make the change.";
inline constexpr std::string_view unreadable = "The filter could not read the change it was sent.";

// What one rule sent by a client may hold: its note, and the whole rule as
// it travels. Far above any rule a person writes; a rule the filter keeps is
// read back at every start and sent to every client that lists the rules.
inline constexpr std::size_t largestNote = 4096;
inline constexpr std::size_t largestRule = 16384;
// Why a rule is beyond those limits, or nothing when it is within them.
std::optional<std::string> oversized(const Rule& rule);

inline XPCWire::FlagAndReason::Type because(std::string_view reason) { return {false, std::string(reason)}; }
inline XPCWire::FlagAndReason::Type done() { return {true, {}}; }
// A change that is in force though its file could not take it yet (a full
// disk): a yes, with the truth beside it. `why` is the store's reason.
inline XPCWire::FlagAndReason::Type doneButNotSaved(std::string_view why) { return {true, inForceButNotSaved(why)}; }
// The answer to a change that threw: in force but not saved, refused by the
// store with its reason (a rules file that would grow too large), or failed.
XPCWire::FlagAndReason::Type fromFailure(const std::exception_ptr& failure);
} // namespace Refusal

template <const auto& operation>
using OperationOf = std::remove_cvref_t<decltype(operation)>;
template <const auto& operation>
using ArgumentOf = typename OperationOf<operation>::Argument;
template <const auto& operation>
using ResultOf = typename OperationOf<operation>::Result;

// The answer to one call, in the operation's own types; its descriptor puts
// it on the wire. Copies share the one reply: the first answer counts.
template <class Operation>
class Answer {
public:
    Answer(const Operation& operation, platformkit::Reply reply) : operation_(&operation), reply_(std::move(reply)) {}
    void operator()(const typename Operation::Result& result) const { reply_(operation_->encodeReply(result)); }
    // The reply already in the wire's form the descriptor gives it: for a
    // payload encoded once and shared between the replies that send it.
    void encoded(platformkit::Values values) const { reply_(std::move(values)); }
    // Answered already, or withdrawn by its caller: nothing to build for.
    bool settled() const { return reply_.answered(); }
    // See platformkit::Reply::waitsInLine().
    void waitsInLine() const { reply_.waitsInLine(); }

private:
    const Operation* operation_; // one of the static descriptors
    platformkit::Reply reply_;
};

template <const auto& operation>
using AnswerTo = Answer<OperationOf<operation>>;

// Runs a task and answers with what it returns. A task that throws answers
// nothing here; its Reply then goes away unanswered and the operation's
// negative answer is sent, so the call is still answered once.
template <class Operation>
void spawn(const SharedPtr& shared, Answer<Operation> answer, asio::awaitable<typename Operation::Result> task) {
    asio::co_spawn(shared->executor, std::move(task),
                   [answer = std::move(answer)](std::exception_ptr error, typename Operation::Result result) {
                       if (!error) answer(result);
                   });
}

// As spawn(), for a reply that copies a whole store: its turn first, and
// nothing built for a call its caller withdrew meanwhile. A task may give
// the reply already encoded (its one buffer, or null for none), which then
// goes as it is.
template <class Operation, class Result = typename Operation::Result>
void spawnWhole(const SharedPtr& shared, uid_t user, Answer<Operation> answer,
                std::type_identity_t<std::function<asio::awaitable<Result>()>> task) {
    // Each step is posted, not called: a task completes inside the turn of
    // the store it read, and the reply written there, or the next reply
    // started there, would hold that store (and every caller of it) for as
    // long as they take; and a run of withdrawn calls would hand the turn on
    // deeper and deeper down one stack.
    // A call that waits holds the service weakly: the service may stop first.
    // Nor does it hold a place of the calls served at once: the line bounds
    // what it builds, and the other calls go between.
    answer.waitsInLine();
    shared->wholeStores.enter(user, [weak = std::weak_ptr(shared), answer = std::move(answer), task = std::move(task)] {
        const auto shared = weak.lock();
        if (!shared) return;
        asio::post(shared->executor, [shared, answer, task] {
            if (answer.settled()) return shared->wholeStores.leave();
            asio::co_spawn(shared->executor, task(), [shared, answer](std::exception_ptr error, Result result) {
                asio::post(shared->executor, [shared, answer, error, result = std::move(result)] {
                    if constexpr (std::is_same_v<Result, platformkit::SharedBytes>) {
                        if (!error) answer.encoded({result ? platformkit::Value(result) : platformkit::Absent{}});
                    } else {
                        if (!error) answer(result);
                    }
                    shared->wholeStores.leave();
                });
            });
        });
    });
}

class FilterXPCService::Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(SharedPtr shared) : shared_(std::move(shared)) {}

    // The interface of this session. Its handlers hold the session, and the
    // connection holds the interface: the session lives as long as its
    // connection.
    std::shared_ptr<const platformkit::Interface> interface();

private:
    using Call = platformkit::Call;

    // Who may make a call at all, checked when it arrives and before
    // anything else of it; the checks that depend on the filter's state
    // (profile locks, registrations) are the handlers' own.
    enum class Callers { anyone, administrators, thoseWhoMayChangeTheFilter };

    // The answers the plumbing gives without asking the handler.
    template <class Result>
    struct Negatives {
        Result failed;                       // the handler failed or dropped its answer
        std::optional<Result> unreadable {}; // the argument could not be read; else `failed`
        std::optional<Result> refused {};    // the caller may not make the call; else `failed`
    };

    template <class Operation>
    using Handler = void (Session::*)(const Call&, typename Operation::Argument, Answer<Operation>);
    // A refusal that depends on the filter's state, asked before the
    // argument is read: the answer, or nothing to go on.
    template <class Operation>
    using Gate = asio::awaitable<std::optional<typename Operation::Result>> (Session::*)();

    // Serves `operation` with `handler`: checks the caller, asks `gate` if
    // any, reads the argument, and hands the handler a typed argument and
    // answer.
    template <class Operation>
    void serve(platformkit::Interface& interface, const Operation& operation,
               std::type_identity_t<Handler<Operation>> handler, Callers callers,
               std::type_identity_t<Negatives<typename Operation::Result>> negatives,
               std::type_identity_t<Gate<Operation>> gate = nullptr);

    // Registration.cpp
    void ping(const Call&, ArgumentOf<Op::ping>, AnswerTo<Op::ping>);
    void registerPromptHandler(const Call&, ArgumentOf<Op::registerPromptHandler>,
                               AnswerTo<Op::registerPromptHandler>);
    void registerNoticeHandler(const Call&, ArgumentOf<Op::registerNoticeHandler>,
                               AnswerTo<Op::registerNoticeHandler>);
    // ModeAndPolicy.cpp
    void status(const Call&, ArgumentOf<Op::status>, AnswerTo<Op::status>);
    void setMode(const Call&, ArgumentOf<Op::setMode>, AnswerTo<Op::setMode>);
    void setPolicy(const Call&, ArgumentOf<Op::setPolicy>, AnswerTo<Op::setPolicy>);
    // Rules.cpp
    void listRules(const Call&, ArgumentOf<Op::listRules>, AnswerTo<Op::listRules>);
    void addRule(const Call&, ArgumentOf<Op::addRule>, AnswerTo<Op::addRule>);
    void updateRule(const Call&, ArgumentOf<Op::updateRule>, AnswerTo<Op::updateRule>);
    void removeRule(const Call&, ArgumentOf<Op::removeRule>, AnswerTo<Op::removeRule>);
    void setManagedRules(const Call&, ArgumentOf<Op::setManagedRules>, AnswerTo<Op::setManagedRules>);
    asio::awaitable<std::optional<ResultOf<Op::setManagedRules>>> managedRulesLocked();
    // History.cpp
    void recentHistory(const Call&, ArgumentOf<Op::recentHistory>, AnswerTo<Op::recentHistory>);
    void clearHistory(const Call&, ArgumentOf<Op::clearHistory>, AnswerTo<Op::clearHistory>);
    void appCounts(const Call&, ArgumentOf<Op::appCounts>, AnswerTo<Op::appCounts>);
    void setHistoryRetention(const Call&, ArgumentOf<Op::setHistoryRetention>, AnswerTo<Op::setHistoryRetention>);
    // Unlock.cpp
    void unlockChallenge(const Call&, ArgumentOf<Op::unlockChallenge>, AnswerTo<Op::unlockChallenge>);
    void unlock(const Call&, ArgumentOf<Op::unlock>, AnswerTo<Op::unlock>);
    void endUnlock(const Call&, ArgumentOf<Op::endUnlock>, AnswerTo<Op::endUnlock>);
    // Capture.cpp
    void startCapture(const Call&, ArgumentOf<Op::startCapture>, AnswerTo<Op::startCapture>);
    void stopCapture(const Call&, ArgumentOf<Op::stopCapture>, AnswerTo<Op::stopCapture>);
    void captureStatus(const Call&, ArgumentOf<Op::captureStatus>, AnswerTo<Op::captureStatus>);
    void captureFile(const Call&, ArgumentOf<Op::captureFile>, AnswerTo<Op::captureFile>);

    const SharedPtr shared_;
};

} // namespace tervanquil
