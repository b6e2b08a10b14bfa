#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "PlatformKit/FrameCodec.hpp"
#include "PlatformKit/Interface.hpp"
#include "PlatformKit/PeerPolicy.hpp"
#include "PlatformKit/TransportError.hpp"
#include "PlatformKit/Value.hpp"

namespace platformkit {

// What one connection may owe a peer before it stops reading that peer's
// calls: bytes waiting to be written and calls being served. A peer that
// calls and never reads would otherwise have replies pile up in the service
// without end; stopped, it can only wait for its backlog to drain. The
// values here are a service's (Listener applies them); a connection made by
// connect() has none, as its own calls may wait on calls of the service it
// is still serving (a question held until the user answers).
struct BacklogLimits {
    std::size_t bytes = 4u * 1024u * 1024u;
    std::size_t calls = 8;
    // How long a peer of the lesser share may leave what it is owed unread
    // (not a byte of it taken) before the connection is ended: what it holds
    // is room the other users of that share need.
    std::chrono::nanoseconds unreadDeadline = std::chrono::seconds(30);
};

// The bytes waiting to be written on all the connections that share it (a
// listener's), and the lesser share of them that the peers given less trust
// may be owed together. Once they reach the limit, a connection with a
// backlog of its own reads no further calls until the sum falls below it
// again; one with nothing waiting still reads, so peers that read nothing
// cannot stall those that do.
//
// A reply is counted before it is queued, and one that does not fit is not
// queued at all (its call is answered with the reason instead): calls read
// before any of their replies was queued could otherwise pile up replies
// without bound. A user who is owed nothing may always be owed one reply,
// however large, so that users who read nothing cannot cost another user
// an answer; a user counts as one whatever the number of connections, so
// that many connections cannot each hold a reply beyond the limit. Within
// the lesser share each user is owed a quarter at most, so one of them
// cannot take it all from the others.
class SharedBacklog {
public:
    // Why a reply was not admitted: what is really full.
    enum class Full { nothing, user, lesserShare, all };

    explicit SharedBacklog(std::size_t limit, std::size_t lesserLimit = SIZE_MAX, std::size_t lesserCalls = SIZE_MAX,
                           std::size_t calls = SIZE_MAX)
        : limit_(limit), lesserLimit_(std::min(lesserLimit, limit)),
          places_{Places{std::max<std::size_t>(calls, 1)}, Places{std::max<std::size_t>(lesserCalls, 1)}} {}
    SharedBacklog(const SharedBacklog&) = delete;
    SharedBacklog& operator=(const SharedBacklog&) = delete;

    // Counts bytes that are queued whatever the sum (notices, failures);
    // `lesser` says in which share.
    void add(std::size_t bytes, bool lesser = false, uid_t user = 0);
    // Counts a reply of `bytes` for `user` and answers Full::nothing, or
    // counts nothing and says what is full.
    Full admit(std::size_t bytes, bool lesser, uid_t user = 0);
    void remove(std::size_t bytes, bool lesser = false, uid_t user = 0);
    bool full(bool lesser = false) const;
    std::size_t total() const;
    std::size_t owedTo(uid_t user) const;
    std::size_t limit(bool lesser) const { return lesser ? lesserLimit_ : limit_; }
    std::size_t perUserLimit() const { return lesserLimit_ / 4; }
    // Runs `wake` once the sum is below the limit: at once if it is now.
    void whenNotFull(std::function<void()> wake, bool lesser = false);

    // The calls being served at once, in two pools: those of the lesser
    // share and the others. A reply is built in full before it can be
    // counted, so what building them holds is bounded here, before it is
    // built. A call that finds no place waits; a place that comes free goes
    // to the users waiting in turn, one call of each, so that one user's
    // many calls cannot keep another's waiting.
    bool takeCall(bool lesser = true, uid_t user = 0);
    void giveCall(bool lesser = true);
    // Runs `granted` once a place is held for this caller: at once if one
    // is free now. The place is then the caller's, to give back.
    void whenCallFree(std::function<void()> granted, bool lesser = true, uid_t user = 0);

private:
    struct Places {
        explicit Places(std::size_t most) : limit(most) {}
        std::size_t limit;
        std::size_t served = 0;
        std::map<uid_t, std::deque<std::function<void()>>> waiting;
        std::deque<uid_t> turns;  // the users waiting, in the order their turns come
    };

    bool fullLocked(bool lesser) const { return total_ >= limit_ || (lesser && lesserTotal_ >= lesserLimit_); }

    mutable std::mutex mutex_;
    const std::size_t limit_;
    const std::size_t lesserLimit_;
    std::size_t total_ = 0;
    std::size_t lesserTotal_ = 0;
    std::map<uid_t, std::size_t> perUser_;
    std::vector<std::pair<bool, std::function<void()>>> waiting_;
    std::array<Places, 2> places_;  // [lesser]
};

// The bytes of frames being received on all the connections that share it (a
// listener's), and the lesser share of them that the peers given less trust
// may hold together, so that those can never take what the others need. A
// connection draws on it as a frame's buffer grows past the first
// `unbudgetedBytes` (enough for any ordinary call; the listener's connection
// cap bounds those) and gives it back once the frame is read. A frame that
// would pass it is refused, not waited for: connections that each hold part
// of a frame could otherwise wait on each other for ever.
class IntakeBudget {
public:
    static constexpr std::size_t unbudgetedBytes = 16 * 1024;

    IntakeBudget(std::size_t limit, std::size_t lesserLimit) : limit_(limit), lesserLimit_(std::min(lesserLimit, limit)) {}
    IntakeBudget(const IntakeBudget&) = delete;
    IntakeBudget& operator=(const IntakeBudget&) = delete;

    // Takes `bytes`, or nothing and false when that would pass the limit
    // (or, for a peer of the lesser share, that share).
    bool take(std::size_t bytes, bool lesser);
    void give(std::size_t bytes, bool lesser);
    std::size_t limit(bool lesser) const { return lesser ? lesserLimit_ : limit_; }
    std::size_t total() const;

private:
    mutable std::mutex mutex_;
    const std::size_t limit_;
    const std::size_t lesserLimit_;
    std::size_t total_ = 0;
    std::size_t lesserTotal_ = 0;
};

// What one peer may have in flight: the largest frame it may send, and
// whether it draws on the lesser share of its listener's intake budget and
// of the replies it may be owed.
struct IntakeAllowance {
    std::size_t frameBytes = FrameCodec::maxBodySize;
    bool lesserShare = false;
};

// One connection between two processes over a Unix-domain stream socket. Both
// ends can call the other (the side that connected exports an interface the
// listening side calls back on) and any number of calls may be in flight in
// each direction; replies are matched to calls by id, in whatever order they
// come.
//
// Life cycle: made (by connect() or by a Listener), configured, resume()d,
// then used until it ends. It ends exactly once, and then every call still
// waiting fails with the reason and later calls fail at once:
// - the interruption handler runs when the peer of a connection made by
//   connect() goes away after the connection was up (the service stopped or
//   restarted). The connection is not reused: the owner makes a new one.
// - the invalidation handler runs in every other case: invalidate() on this
//   side, the service unreachable or refused by the peer policy, a peer that
//   sent a frame beyond the cap or a malformed one, and the client's going away
//   on a connection a Listener accepted. A peer this side cuts off is told
//   why first, in a failure that answers no call (id 0); a connection told
//   so by its peer ends with that reason (TransportErrorKind::turnedAway).
// The handlers, the interface and the calls' handlers run on the connection's
// strand. All public operations are safe from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A connection to the service at `socketPath`, whose peer must satisfy
    // `servicePolicy`. Nothing happens until resume(); calls made before the
    // socket is up wait for it.
    static std::shared_ptr<Connection> connect(asio::any_io_executor executor, std::filesystem::path socketPath,
                                               PeerPolicy servicePolicy);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set these before resume(); later changes apply to the calls that
    // arrive afterwards.
    void setExportedInterface(std::shared_ptr<const Interface> interface);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    // The largest frame body sent or accepted; FrameCodec::maxBodySize unless
    // a test wants to reach the cap cheaply.
    void setFrameLimit(std::size_t limit) { frameLimit_ = limit; }
    // How long a peer may go without sending a byte once a frame has begun;
    // one that stops half-way is cut off then, so it cannot hold the
    // connection's memory and descriptor for ever. A frame that keeps coming
    // may take as long as it needs (a large reply over a slow reader), and an
    // idle connection has no deadline.
    static constexpr std::chrono::seconds defaultFrameDeadline{10};
    void setFrameDeadline(std::chrono::nanoseconds deadline) { frameDeadline_ = deadline.count(); }
    // Set before resume().
    void setBacklogLimits(BacklogLimits limits);
    // What the peer may send: frames beyond `allowance.frameBytes` (or the
    // frame limit, if lower) are refused, and so is a frame for which the
    // listener's intake budget has no room. Set before resume().
    void setIntakeAllowance(IntakeAllowance allowance);

    // Starts connecting (or serving, for an accepted connection). Idempotent.
    void resume();
    // Ends the connection from this side. Idempotent.
    void invalidate();
    bool isValid() const { return !ended_.load(); }

    // The admitted peer: known from the start on an accepted connection, once
    // the policy admitted it on a connection made by connect().
    std::optional<PeerCredentials> peer() const;

    // Why this side cut the peer off (a frame beyond the cap, a malformed
    // one, a frame that stalled), once it did; nothing while the connection
    // is up or when it ended otherwise. For the owner's log.
    std::optional<std::string> dropReason() const;

    // Calls `selector` on the peer. Completes with the reply's components, or
    // with a TransportError when the call cannot be sent (too large, text not
    // valid UTF-8), the peer cannot serve it, the connection ends first, or the
    // operation is cancelled through its cancellation slot. A cancelled call
    // completes as cancelled even when its reply had already come (it is
    // dropped), and the peer is told it is withdrawn (see Reply). Completion
    // signature: void(std::exception_ptr, Values).
    template <typename CompletionToken>
    auto asyncCall(std::string selector, Values arguments, CompletionToken&& token);

    asio::awaitable<Values> call(std::string selector, Values arguments);

    // A one-way call: no reply is sent or awaited. Returns false when the
    // message cannot be encoded or the connection has ended; a message sent on
    // a connection that ends before it leaves is lost, and so is one sent to
    // a peer that has left `maxQueuedNotices` of them unread.
    static constexpr std::size_t maxQueuedNotices = 1024;
    bool send(std::string selector, Values arguments);

    // Used by Listener only. `admission` is held until the connection ends:
    // its release is how the listener counts the connections still up.
    struct AcceptedTag {};
    Connection(AcceptedTag, asio::local::stream_protocol::socket socket, PeerCredentials peer,
               std::shared_ptr<void> admission = nullptr, std::shared_ptr<SharedBacklog> sharedBacklog = nullptr,
               std::shared_ptr<IntakeBudget> intake = nullptr, std::optional<uid_t> countedAs = std::nullopt);

    // Used by Listener only: ends an accepted connection whose place was
    // given to another, telling the peer `why` first; dropReason() says it.
    void cutOff(std::string why);

    // How long connect() waits for a place in a service's queue of
    // connections waiting to be accepted, once that queue is full, before
    // the connection fails as busy.
    static constexpr std::chrono::seconds busyWait{5};

private:
    struct ConnectTag {};

public:
    Connection(ConnectTag, asio::any_io_executor executor, std::filesystem::path socketPath, PeerPolicy servicePolicy);

private:
    friend class Reply;

    class PendingCall {
    public:
        virtual ~PendingCall() = default;
        virtual void complete(std::exception_ptr error, Values values) = 0;
    };

    template <typename Handler>
    class PendingCallFor final : public PendingCall {
    public:
        PendingCallFor(Handler handler, asio::any_io_executor fallback, std::shared_ptr<std::atomic<bool>> cancelled)
            : handler_(std::move(handler)), executor_(asio::get_associated_executor(handler_, fallback)),
              cancelled_(std::move(cancelled)) {}

        void complete(std::exception_ptr error, Values values) override {
            asio::post(executor_, [handler = std::move(handler_), error, values = std::move(values),
                                   cancelled = cancelled_]() mutable {
                // The slot belongs to the caller's side; clear it there, before resuming.
                asio::get_associated_cancellation_slot(handler).clear();
                // A reply that came before a cancellation the caller asked for
                // meanwhile is not used either: the peer was told it is not.
                if (!error && cancelled->load()) {
                    error = std::make_exception_ptr(TransportError(TransportErrorKind::cancelled, "The call was cancelled."));
                    values.clear();
                }
                std::move(handler)(error, std::move(values));
            });
        }

    private:
        Handler handler_;
        asio::any_io_executor executor_;
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };

    void startCall(std::uint64_t id, std::shared_ptr<Bytes> frame, std::exception_ptr encodingError,
                   std::unique_ptr<PendingCall> pending);
    void cancelCall(std::uint64_t id);
    void sendReply(std::uint64_t id, Values values, std::function<void(bool)> onWithdrawn);
    void withdraw(std::uint64_t id);
    static std::pair<std::shared_ptr<Bytes>, std::exception_ptr> encodeCall(std::uint64_t id, std::string selector,
                                                                            Values arguments, std::size_t limit);

    asio::awaitable<void> run();
    asio::awaitable<bool> connectSocket();
    asio::awaitable<void> readLoop();
    bool drawIntake(std::size_t bufferSize);
    void returnIntake();
    void giveIntake(std::size_t bytes);
    void tellPeer(const std::string& why);
    void deliver(Message message);
    void serve(Message& message);
    void startFrame();
    void awaitUnreadDeadline();
    void awaitFrameDeadline(std::uint64_t frame);
    bool readingPaused();
    void wakeReader();
    bool takeCallPlace();
    void releaseCallPlace();
    void givePlaceBack(std::uint64_t id);
    void awaitCallPlace();
    std::optional<std::string> refuseReply(std::size_t bytes);
    // `counted`: refuseReply() has counted it in the shared backlog already.
    void enqueue(std::shared_ptr<Bytes> frame, bool notice = false, bool counted = false);
    void enqueue(std::shared_ptr<const FrameCodec::Frame> frame, bool notice = false, bool counted = false);
    void writeNext();
    void end(TransportErrorKind kind, const std::string& message, bool droppedPeer = false);

    // Configuration, read on the strand.
    mutable std::mutex mutex_;
    std::shared_ptr<const Interface> interface_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::optional<PeerCredentials> peer_;
    std::optional<std::string> dropReason_;

    // Fixed at construction.
    const bool connecting_;
    const std::filesystem::path socketPath_;
    const std::optional<PeerPolicy> servicePolicy_;

    asio::strand<asio::any_io_executor> strand_;
    asio::local::stream_protocol::socket socket_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<std::size_t> frameLimit_{FrameCodec::maxBodySize};
    std::atomic<std::int64_t> frameDeadline_{std::chrono::nanoseconds(defaultFrameDeadline).count()};
    std::atomic<std::size_t> backlogBytesLimit_{SIZE_MAX};
    std::atomic<std::size_t> backlogCallsLimit_{SIZE_MAX};
    std::atomic<std::int64_t> unreadDeadline_{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
    std::atomic<std::size_t> intakeFrameLimit_{SIZE_MAX};
    std::atomic<bool> lesserIntake_{false};

    // Strand-only state.
    bool open_ = false;
    bool writing_ = false;
    bool writeFailed_ = false;  // a connect()ed side whose peer went: the reader ends it, after any last word
    struct Queued {
        std::shared_ptr<const FrameCodec::Frame> frame;
        bool notice = false;
        std::chrono::steady_clock::time_point since;  // when it was queued: owed from then on
    };
    std::deque<Queued> writeQueue_;
    std::size_t queuedBytes_ = 0;      // in writeQueue_, the frame being written included
    std::size_t queuedNotices_ = 0;
    std::size_t callsInProgress_ = 0;  // the peer's calls served and not yet answered
    bool refusedUntilDrained_ = false; // a reply found no room: no more calls until the queue is empty
    std::size_t callPlaces_ = 0;       // places of the shared backlog's lesser calls held
    std::optional<Message> waitingCall_; // read, waiting for a place; nothing more is read meanwhile
    std::size_t largestSinceTrim_ = 0;
    asio::steady_timer readGate_;      // the paused reader waits on it; cancelled to wake it
    bool waitingForShared_ = false;
    std::shared_ptr<SharedBacklog> sharedBacklog_;
    std::map<std::uint64_t, std::unique_ptr<PendingCall>> pending_;
    // The peer's calls being served, until their reply goes: where a
    // withdrawal finds them.
    struct Serving {
        std::weak_ptr<Reply::State> state;
        bool withdrawn = false;  // after its answer was given, before it left
        bool placeGivenBack = false;  // it waits in a line of its handler's own
        std::size_t intake = 0;  // drawn for its frame: what decoding it holds until it is answered
    };
    std::map<std::uint64_t, Serving> serving_;
    void finishServing(const Serving& serving);
    // The latest answered calls whose handler waits for a withdrawal, so one
    // that crosses their answer on the way is still told; the oldest go first.
    static constexpr std::size_t answeredKept = 64;
    std::deque<std::pair<std::uint64_t, std::function<void(bool)>>> answeredWithdrawable_;
    std::optional<TransportError> endReason_;
    asio::steady_timer frameTimer_;
    asio::steady_timer unreadTimer_;
    bool unreadTimerArmed_ = false;
    std::uint64_t frameNumber_ = 0;  // which frame the armed deadline is for
    bool inFrame_ = false;
    std::chrono::steady_clock::time_point lastProgress_;  // the frame's latest bytes
    std::shared_ptr<void> admission_;
    std::shared_ptr<IntakeBudget> intake_;
    const uid_t peerUid_ = 0;  // an accepted connection's peer, for its share of the backlog
    std::size_t intakeHeld_ = 0;  // drawn for the frame being read
    std::size_t intakeOfRead_ = 0;  // drawn for the call read last, until it is served
};

template <typename CompletionToken>
auto Connection::asyncCall(std::string selector, Values arguments, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, Values)>(
        [self = shared_from_this()](auto handler, std::string selector, Values arguments) {
            const std::uint64_t id = self->nextId_.fetch_add(1);
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Connection>(self), id, cancelled](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    cancelled->store(true);
                    if (auto connection = weak.lock()) connection->cancelCall(id);
                });
            }
            auto [frame, error] = encodeCall(id, std::move(selector), std::move(arguments), self->frameLimit_);
            using Pending = PendingCallFor<std::decay_t<decltype(handler)>>;
            auto pending = std::make_unique<Pending>(std::move(handler), self->strand_, std::move(cancelled));
            self->startCall(id, std::move(frame), error, std::move(pending));
        },
        token, std::move(selector), std::move(arguments));
}

inline asio::awaitable<Values> Connection::call(std::string selector, Values arguments) {
    co_return co_await asyncCall(std::move(selector), std::move(arguments), asio::use_awaitable);
}

}  // namespace platformkit
