#pragma once

#include <atomic>
#include <chrono>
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
//   on a connection a Listener accepted.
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
    // How long a frame may take from its first byte to its last; a peer that
    // stops half-way is cut off then, so it cannot hold the connection's
    // memory and descriptor for ever. An idle connection has no deadline.
    static constexpr std::chrono::seconds defaultFrameDeadline{10};
    void setFrameDeadline(std::chrono::nanoseconds deadline) { frameDeadline_ = deadline.count(); }

    // Starts connecting (or serving, for an accepted connection). Idempotent.
    void resume();
    // Ends the connection from this side. Idempotent.
    void invalidate();
    bool isValid() const { return !ended_.load(); }

    // The admitted peer: known from the start on an accepted connection, once
    // the policy admitted it on a connection made by connect().
    std::optional<PeerCredentials> peer() const;

    // Calls `selector` on the peer. Completes with the reply's components, or
    // with a TransportError when the call cannot be sent (too large, text not
    // valid UTF-8), the peer cannot serve it, the connection ends first, or the
    // operation is cancelled through its cancellation slot (a reply arriving
    // after that is dropped). Completion signature: void(std::exception_ptr, Values).
    template <typename CompletionToken>
    auto asyncCall(std::string selector, Values arguments, CompletionToken&& token);

    asio::awaitable<Values> call(std::string selector, Values arguments);

    // A one-way call: no reply is sent or awaited. Returns false when the
    // message cannot be encoded or the connection has ended; a message sent on
    // a connection that ends before it leaves is lost.
    bool send(std::string selector, Values arguments);

    // Used by Listener only. `admission` is held until the connection ends:
    // its release is how the listener counts the connections still up.
    struct AcceptedTag {};
    Connection(AcceptedTag, asio::local::stream_protocol::socket socket, PeerCredentials peer,
               std::shared_ptr<void> admission = nullptr);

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
        PendingCallFor(Handler handler, asio::any_io_executor fallback)
            : handler_(std::move(handler)), executor_(asio::get_associated_executor(handler_, fallback)) {}

        void complete(std::exception_ptr error, Values values) override {
            asio::post(executor_, [handler = std::move(handler_), error, values = std::move(values)]() mutable {
                // The slot belongs to the caller's side; clear it there, before resuming.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error, std::move(values));
            });
        }

    private:
        Handler handler_;
        asio::any_io_executor executor_;
    };

    void startCall(std::uint64_t id, std::shared_ptr<Bytes> frame, std::exception_ptr encodingError,
                   std::unique_ptr<PendingCall> pending);
    void cancelCall(std::uint64_t id);
    void sendReply(std::uint64_t id, Values values);
    static std::pair<std::shared_ptr<Bytes>, std::exception_ptr> encodeCall(std::uint64_t id, std::string selector,
                                                                            Values arguments, std::size_t limit);

    asio::awaitable<void> run();
    asio::awaitable<void> readLoop();
    void deliver(Message message);
    void serve(Message& message);
    void armFrameDeadline();
    void enqueue(std::shared_ptr<Bytes> frame);
    void writeNext();
    void end(TransportErrorKind kind, const std::string& message);

    // Configuration, read on the strand.
    mutable std::mutex mutex_;
    std::shared_ptr<const Interface> interface_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::optional<PeerCredentials> peer_;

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

    // Strand-only state.
    bool open_ = false;
    bool writing_ = false;
    std::deque<std::shared_ptr<Bytes>> writeQueue_;
    std::map<std::uint64_t, std::unique_ptr<PendingCall>> pending_;
    std::optional<TransportError> endReason_;
    asio::steady_timer frameTimer_;
    std::uint64_t frameNumber_ = 0;  // which frame the armed deadline is for
    bool inFrame_ = false;
    std::shared_ptr<void> admission_;
};

template <typename CompletionToken>
auto Connection::asyncCall(std::string selector, Values arguments, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, Values)>(
        [self = shared_from_this()](auto handler, std::string selector, Values arguments) {
            const std::uint64_t id = self->nextId_.fetch_add(1);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Connection>(self), id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto connection = weak.lock()) connection->cancelCall(id);
                });
            }
            auto [frame, error] = encodeCall(id, std::move(selector), std::move(arguments), self->frameLimit_);
            using Pending = PendingCallFor<std::decay_t<decltype(handler)>>;
            auto pending = std::make_unique<Pending>(std::move(handler), self->strand_);
            self->startCall(id, std::move(frame), error, std::move(pending));
        },
        token, std::move(selector), std::move(arguments));
}

inline asio::awaitable<Values> Connection::call(std::string selector, Values arguments) {
    co_return co_await asyncCall(std::move(selector), std::move(arguments), asio::use_awaitable);
}

}  // namespace platformkit
