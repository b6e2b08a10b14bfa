#include "PlatformKit/Connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "PlatformKit/FrameCodec.hpp"

namespace platformkit {

namespace {

// The body grows with the bytes that arrive, never more than doubling what is
// there, so a peer that announces a large frame and sends little makes us hold
// about what it actually sent, not what it announced.
constexpr std::size_t firstReadPiece = 4096;

// After a burst of frames at least this large the heap is handed back to the
// system: building a large reply leaves many freed pieces behind, which would
// otherwise stay resident in a long-running service.
constexpr std::size_t trimAfter = 1024 * 1024;

// A withdrawal handler is the owner's code: should it fail, the connection
// goes on.
void tellWithdrawn(std::function<void(bool)>& handler, bool answered) {
    try {
        handler(answered);
    } catch (...) {
    }
}

// One connect of a Unix-domain socket: 0, or the errno it failed with.
int connectOnce(int fd, const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// A connect that waits for a place in a full queue, on a thread of its own
// since it blocks. The thread touches nothing but this: the connection may
// be gone, and its event loop with it, by the time the connect returns.
struct WaitingConnect {
    explicit WaitingConnect(int fd) : fd(fd) {}
    ~WaitingConnect() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    std::atomic<int> result{-1};  // the errno, 0 once connected, -1 while waiting
};

TransportErrorKind kindOf(const FrameError& error) {
    return error.reason() == FrameError::Reason::tooLarge ? TransportErrorKind::tooLarge : TransportErrorKind::malformed;
}

}  // namespace

// ---- SharedBacklog

void SharedBacklog::add(std::size_t bytes, bool lesser, uid_t user) {
    std::lock_guard lock(mutex_);
    total_ += bytes;
    if (!lesser) return;
    lesserTotal_ += bytes;
    lesserPerUser_[user] += bytes;
}

bool SharedBacklog::admit(std::size_t bytes, bool lesser, bool alone, uid_t user) {
    std::lock_guard lock(mutex_);
    const bool fitsAll = bytes <= limit_ && total_ <= limit_ - bytes;
    bool fits = alone || fitsAll;
    if (lesser) {
        const auto mine = lesserPerUser_.find(user);
        const std::size_t owed = mine == lesserPerUser_.end() ? 0 : mine->second;
        const std::size_t perUser = lesserLimit_ / 4;
        const bool fitsShare = bytes <= lesserLimit_ - std::min(lesserTotal_, lesserLimit_);
        const bool fitsUser = owed == 0 || (bytes <= perUser && owed <= perUser - bytes);
        // One reply larger than the whole lesser share may still go out, alone.
        fits = lesserTotal_ == 0 || (fitsAll && fitsShare && fitsUser);
    }
    if (!fits) return false;
    total_ += bytes;
    if (lesser) {
        lesserTotal_ += bytes;
        lesserPerUser_[user] += bytes;
    }
    return true;
}

void SharedBacklog::remove(std::size_t bytes, bool lesser, uid_t user) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        total_ -= std::min(bytes, total_);
        if (lesser) {
            lesserTotal_ -= std::min(bytes, lesserTotal_);
            if (const auto mine = lesserPerUser_.find(user); mine != lesserPerUser_.end()) {
                mine->second -= std::min(bytes, mine->second);
                if (mine->second == 0) lesserPerUser_.erase(mine);
            }
        }
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (fullLocked(it->first)) {
                ++it;
                continue;
            }
            wake.push_back(std::move(it->second));
            it = waiting_.erase(it);
        }
    }
    for (auto& handler : wake) handler();
}

bool SharedBacklog::full(bool lesser) const {
    std::lock_guard lock(mutex_);
    return fullLocked(lesser);
}

std::size_t SharedBacklog::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void SharedBacklog::whenNotFull(std::function<void()> wake, bool lesser) {
    {
        std::lock_guard lock(mutex_);
        if (fullLocked(lesser)) {
            waiting_.emplace_back(lesser, std::move(wake));
            return;
        }
    }
    wake();
}

bool SharedBacklog::takeCall() {
    std::lock_guard lock(mutex_);
    if (lesserCallsServed_ >= lesserCalls_) return false;
    ++lesserCallsServed_;
    return true;
}

void SharedBacklog::giveCall() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        if (lesserCallsServed_ > 0) --lesserCallsServed_;
        wake.swap(waitingForCall_);
    }
    for (auto& handler : wake) handler();
}

void SharedBacklog::whenCallFree(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (lesserCallsServed_ >= lesserCalls_) {
            waitingForCall_.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

// ---- IntakeBudget

bool IntakeBudget::take(std::size_t bytes, bool lesser) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - total_) return false;
    if (lesser && bytes > lesserLimit_ - lesserTotal_) return false;
    total_ += bytes;
    if (lesser) lesserTotal_ += bytes;
    return true;
}

void IntakeBudget::give(std::size_t bytes, bool lesser) {
    std::lock_guard lock(mutex_);
    total_ -= std::min(bytes, total_);
    if (lesser) lesserTotal_ -= std::min(bytes, lesserTotal_);
}

std::size_t IntakeBudget::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

// ---- Reply

struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    Values fallback;
    mutable std::mutex mutex;
    bool answered = false;  // or withdrawn
    std::function<void(bool)> onWithdrawn;

    bool answer(Values values) {
        std::function<void(bool)> handler;
        {
            std::lock_guard lock(mutex);
            if (answered) return false;
            answered = true;
            handler.swap(onWithdrawn);
        }
        // The handler goes with the answer: a withdrawal that crosses it is
        // still told.
        if (auto c = connection.lock()) c->sendReply(id, std::move(values), std::move(handler));
        return true;
    }

    // The caller withdrew the call: the handler to run when it was waiting
    // for that, unanswered; the call then counts as answered.
    std::function<void(bool)> withdraw() {
        std::function<void(bool)> handler;
        std::lock_guard lock(mutex);
        if (answered || !onWithdrawn) return handler;
        answered = true;
        handler.swap(onWithdrawn);
        return handler;
    }

    ~State() { answer(std::move(fallback)); }
};

bool Reply::operator()(Values values) const { return state_->answer(std::move(values)); }

bool Reply::answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

void Reply::whenWithdrawn(std::function<void(bool)> handler) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->answered) state_->onWithdrawn = std::move(handler);
}

// ---- Interface

Interface& Interface::method(std::string selector, Values fallback, Method handler) {
    entries_.insert_or_assign(std::move(selector), Entry{std::move(fallback), std::move(handler)});
    return *this;
}

Interface& Interface::coroutine(std::string selector, Values fallback, Coroutine handler) {
    entries_.insert_or_assign(std::move(selector), Entry{std::move(fallback), std::move(handler)});
    return *this;
}

Interface& Interface::notice(std::string selector, Notice handler) {
    entries_.insert_or_assign(std::move(selector), Entry{{}, std::move(handler)});
    return *this;
}

const Interface::Entry* Interface::find(const std::string& selector) const {
    const auto it = entries_.find(selector);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- Connection

std::shared_ptr<Connection> Connection::connect(asio::any_io_executor executor, std::filesystem::path socketPath,
                                                PeerPolicy servicePolicy) {
    return std::make_shared<Connection>(ConnectTag{}, std::move(executor), std::move(socketPath),
                                        std::move(servicePolicy));
}

Connection::Connection(ConnectTag, asio::any_io_executor executor, std::filesystem::path socketPath,
                       PeerPolicy servicePolicy)
    : connecting_(true),
      socketPath_(std::move(socketPath)),
      servicePolicy_(std::move(servicePolicy)),
      strand_(asio::make_strand(executor)),
      socket_(strand_),
      readGate_(strand_),
      frameTimer_(strand_) {}

Connection::Connection(AcceptedTag, asio::local::stream_protocol::socket socket, PeerCredentials peer,
                       std::shared_ptr<void> admission, std::shared_ptr<SharedBacklog> sharedBacklog,
                       std::shared_ptr<IntakeBudget> intake)
    : peer_(peer),
      connecting_(false),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      readGate_(strand_),
      sharedBacklog_(std::move(sharedBacklog)),
      frameTimer_(strand_),
      admission_(std::move(admission)),
      intake_(std::move(intake)),
      peerUid_(peer.uid) {}

Connection::~Connection() {
    for (; callPlaces_ > 0; --callPlaces_) sharedBacklog_->giveCall();
    // Calls made on a connection that never ran (or was dropped before it
    // could) still get their one answer.
    for (auto& [id, call] : pending_) {
        call->complete(std::make_exception_ptr(TransportError(TransportErrorKind::invalidated, "The connection was closed.")),
                       {});
    }
}

void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    std::lock_guard lock(mutex_);
    interface_ = std::move(interface);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

std::optional<PeerCredentials> Connection::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

std::optional<std::string> Connection::dropReason() const {
    std::lock_guard lock(mutex_);
    return dropReason_;
}

void Connection::setBacklogLimits(BacklogLimits limits) {
    backlogBytesLimit_ = std::max<std::size_t>(limits.bytes, 1);
    backlogCallsLimit_ = std::max<std::size_t>(limits.calls, 1);
}

void Connection::setIntakeAllowance(IntakeAllowance allowance) {
    intakeFrameLimit_ = allowance.frameBytes;
    lesserIntake_ = allowance.lesserShare;
}

void Connection::resume() {
    if (resumed_.exchange(true)) return;
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

void Connection::invalidate() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->end(TransportErrorKind::invalidated, "The connection was closed.");
    });
}

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    if (connecting_) {
        const bool connected = co_await connectSocket();
        if (!connected) co_return;
        if (ended_) co_return;
        const auto verdict = servicePolicy_->check(socket_.native_handle(), PeerPolicy::bootClock());
        if (!verdict.admitted) {
            end(TransportErrorKind::refused, "The service at " + socketPath_.string() + " was refused: " + verdict.reason);
            co_return;
        }
        try {
            const auto credentials = PeerPolicy::credentials(socket_.native_handle());
            std::lock_guard lock(mutex_);
            peer_ = credentials;
        } catch (const std::system_error& error) {
            end(TransportErrorKind::refused, "The service at " + socketPath_.string() + " was refused: " + error.what());
            co_return;
        }
    }
    if (ended_) co_return;
    open_ = true;
    writeNext();
    co_await readLoop();
}

asio::awaitable<bool> Connection::connectSocket() {
    // resume() may have started us inline, under the owner's lock; a failure
    // ended at once would run the owner's handler beneath it.
    co_await asio::post(strand_, asio::use_awaitable);
    const std::string where = "The service at " + socketPath_.string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        end(TransportErrorKind::unreachable, where + " cannot be reached: " + std::strerror(errno) + ".");
        co_return false;
    }
    auto attempt = std::make_shared<WaitingConnect>(fd);
    int error = connectOnce(fd, socketPath_);
    if (error == EAGAIN) {
        // The service's queue of connections not yet accepted is full. A
        // connect that waits takes its turn among the others waiting, in the
        // kernel's order; one retried now and then would mostly lose to them.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const timeval limit{static_cast<time_t>(busyWait.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::thread([attempt, path = socketPath_] { attempt->result = connectOnce(attempt->fd, path); }).detach();
        asio::steady_timer poll(strand_);
        while (attempt->result.load() < 0) {
            poll.expires_after(std::chrono::milliseconds(2));
            std::error_code ignored;
            co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (ended_) co_return false;
        }
        error = attempt->result.load();
        ::fcntl(fd, F_SETFL, flags);
    }
    if (ended_) co_return false;
    switch (error) {
        case 0: {
            std::error_code assigned;
            socket_.assign(asio::local::stream_protocol(), fd, assigned);
            if (assigned) {
                end(TransportErrorKind::unreachable, where + " cannot be reached: " + assigned.message() + ".");
                co_return false;
            }
            attempt->fd = -1;  // the socket owns it now
            co_return true;
        }
        case EAGAIN:
        case ETIMEDOUT:
            end(TransportErrorKind::busy, where + " is busy: its queue of connections waiting to be accepted stayed full for " +
                                              std::to_string(busyWait.count()) + " seconds.");
            co_return false;
        case EACCES:
        case EPERM:
            end(TransportErrorKind::refused, where + " may not be opened by this user: " + std::strerror(error) + ".");
            co_return false;
        default:
            end(TransportErrorKind::unreachable, where + " cannot be reached: " + std::strerror(error) + ".");
            co_return false;
    }
}

asio::awaitable<void> Connection::readLoop() {
    try {
        for (;;) {
            while (readingPaused()) {
                readGate_.expires_at(asio::steady_timer::time_point::max());
                std::error_code woken;
                co_await readGate_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
                if (ended_) co_return;
            }
            std::array<std::uint8_t, FrameCodec::headerSize> header{};
            std::size_t started = co_await socket_.async_read_some(asio::buffer(header), asio::use_awaitable);
            startFrame();
            while (started < header.size()) {
                started += co_await socket_.async_read_some(
                    asio::buffer(header.data() + started, header.size() - started), asio::use_awaitable);
                lastProgress_ = std::chrono::steady_clock::now();
            }
            const std::size_t limit = std::min<std::size_t>(frameLimit_, intakeFrameLimit_);
            const std::size_t announced = (std::size_t{header[4]} << 24) | (std::size_t{header[5]} << 16) |
                                          (std::size_t{header[6]} << 8) | std::size_t{header[7]};
            if (announced > limit) {
                tellPeer("The message of " + std::to_string(announced) + " bytes was refused: the service takes at most " +
                         std::to_string(limit) + " bytes in one message from this peer.");
            }
            const std::size_t size = FrameCodec::bodySize(header, limit);
            // The buffer grows ahead of what has come, and only what it grows
            // by is zeroed: each byte of the frame is zeroed and copied a
            // bounded number of times, however the peer splits its writes.
            Bytes body;
            std::size_t filled = 0;
            while (filled < size) {
                if (filled == body.size()) {
                    const std::size_t grown = std::min(size, filled + std::max(firstReadPiece, filled));
                    if (!drawIntake(grown)) {
                        const std::string why = "The service cannot take in a message of " + std::to_string(size) +
                                                " bytes now: the messages it is already receiving hold the " +
                                                std::to_string(intake_->limit(lesserIntake_)) +
                                                " bytes it takes in at once from this peer. Try again shortly.";
                        tellPeer(why);
                        end(TransportErrorKind::tooLarge, why, true);
                        co_return;
                    }
                    body.resize(grown);
                }
                filled += co_await socket_.async_read_some(asio::buffer(body.data() + filled, body.size() - filled),
                                                           asio::use_awaitable);
                lastProgress_ = std::chrono::steady_clock::now();
            }
            inFrame_ = false;
            frameTimer_.cancel();
            auto message = FrameCodec::decodeBody(body);
            body = Bytes();
            returnIntake();
            if (message.kind == MessageKind::call && !takeCallPlace()) {
                waitingCall_ = std::move(message);
                awaitCallPlace();
            } else {
                deliver(std::move(message));
            }
            if (ended_) co_return;
        }
    } catch (const FrameError& error) {
        const std::string why = error.what();
        if (error.reason() != FrameError::Reason::tooLarge) tellPeer(why);
        end(kindOf(error), why, true);
    } catch (const std::system_error& error) {
        if (ended_) co_return;
        if (connecting_) {
            end(TransportErrorKind::interrupted, "The connection to the service at " + socketPath_.string() +
                                                     " was interrupted: " + error.code().message() + ".");
        } else {
            end(TransportErrorKind::invalidated, "The peer closed the connection.");
        }
    } catch (const std::exception& error) {
        // Out of memory for a large frame, say: end this connection, not the
        // process's event loop.
        end(TransportErrorKind::invalidated, std::string("The connection failed: ") + error.what(), true);
    }
}

// The deadline counts from the frame's latest bytes, not its first: only a
// peer that stops sending is stalled.
void Connection::startFrame() {
    inFrame_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    frameTimer_.expires_at(lastProgress_ + std::chrono::nanoseconds(frameDeadline_.load()));
    awaitFrameDeadline(++frameNumber_);
}

void Connection::awaitFrameDeadline(std::uint64_t frame) {
    frameTimer_.async_wait([self = shared_from_this(), frame](std::error_code error) {
        // A deadline that fired as its frame completed is for a frame that is done.
        if (error || !self->inFrame_ || self->frameNumber_ != frame) return;
        const auto due = self->lastProgress_ + std::chrono::nanoseconds(self->frameDeadline_.load());
        if (std::chrono::steady_clock::now() < due) {
            self->frameTimer_.expires_at(due);
            self->awaitFrameDeadline(frame);
            return;
        }
        const std::string why = "The peer stopped sending in the middle of a message.";
        self->tellPeer(why);
        self->end(TransportErrorKind::invalidated, why, true);
    });
}

// The bytes a frame's buffer holds past the first `unbudgetedBytes`, drawn
// from the listener's budget as the buffer grows to `bufferSize`.
bool Connection::drawIntake(std::size_t bufferSize) {
    if (!intake_) return true;
    const std::size_t wanted = bufferSize > IntakeBudget::unbudgetedBytes ? bufferSize - IntakeBudget::unbudgetedBytes : 0;
    if (wanted <= intakeHeld_) return true;
    if (!intake_->take(wanted - intakeHeld_, lesserIntake_)) return false;
    intakeHeld_ = wanted;
    return true;
}

void Connection::returnIntake() {
    if (intake_ && intakeHeld_ > 0) intake_->give(intakeHeld_, lesserIntake_);
    intakeHeld_ = 0;
}

// The last word to a peer this side is about to cut off: a failure that
// answers no call. Written at once and only when nothing else is being
// written, so it cannot land inside another frame; a peer that reads nothing
// more simply misses it.
void Connection::tellPeer(const std::string& why) {
    if (writing_ || !socket_.is_open()) return;
    Bytes frame;
    try {
        frame = FrameCodec::encode(Message{MessageKind::failure, 0, {}, {}, why});
    } catch (const FrameError&) {
        return;
    }
    [[maybe_unused]] const ssize_t sent =
        ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A call of a peer of the lesser share is served only in one of the places
// its listener keeps for all such calls together.
bool Connection::takeCallPlace() {
    if (!lesserIntake_ || !sharedBacklog_) return true;
    if (!sharedBacklog_->takeCall()) return false;
    ++callPlaces_;
    return true;
}

void Connection::releaseCallPlace() {
    if (callPlaces_ == 0) return;
    --callPlaces_;
    sharedBacklog_->giveCall();
}

void Connection::awaitCallPlace() {
    sharedBacklog_->whenCallFree([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [self] {
            if (!self->waitingCall_ || self->ended_) return;
            if (!self->takeCallPlace()) {
                self->awaitCallPlace();
                return;
            }
            auto message = std::move(*self->waitingCall_);
            self->waitingCall_.reset();
            self->deliver(std::move(message));
            self->wakeReader();
        });
    });
}

bool Connection::readingPaused() {
    if (waitingCall_) return true;
    if (refusedUntilDrained_ && queuedBytes_ == 0) refusedUntilDrained_ = false;
    if (refusedUntilDrained_) return true;
    if (callsInProgress_ >= backlogCallsLimit_.load() || queuedBytes_ >= backlogBytesLimit_.load()) return true;
    const bool lesser = lesserIntake_;
    if (queuedBytes_ == 0 || !sharedBacklog_ || !sharedBacklog_->full(lesser)) return false;
    if (!waitingForShared_) {
        waitingForShared_ = true;
        sharedBacklog_->whenNotFull(
            [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                asio::post(self->strand_, [self] {
                    self->waitingForShared_ = false;
                    self->wakeReader();
                });
            },
            lesser);
    }
    return true;
}

void Connection::wakeReader() { readGate_.cancel(); }

void Connection::deliver(Message message) {
    switch (message.kind) {
        case MessageKind::reply:
        case MessageKind::failure: {
            // No call has id 0: the peer is about to end the connection, and says why.
            if (message.kind == MessageKind::failure && message.id == 0) {
                end(TransportErrorKind::turnedAway,
                    message.text.empty() ? std::string("The peer ended the connection.") : message.text);
                return;
            }
            const auto it = pending_.find(message.id);
            if (it == pending_.end()) return;  // cancelled meanwhile; the late answer is dropped
            auto pending = std::move(it->second);
            pending_.erase(it);
            if (message.kind == MessageKind::reply) {
                pending->complete(nullptr, std::move(message.values));
            } else {
                pending->complete(std::make_exception_ptr(TransportError(TransportErrorKind::remoteFailure, message.text)),
                                  {});
            }
            return;
        }
        case MessageKind::call:
        case MessageKind::notice: serve(message); return;
        case MessageKind::cancel: withdraw(message.id); return;
    }
}

void Connection::serve(Message& message) {
    std::shared_ptr<const Interface> interface;
    PeerCredentials peer;
    {
        std::lock_guard lock(mutex_);
        interface = interface_;
        peer = peer_.value_or(PeerCredentials{});
    }
    const Interface::Entry* entry = interface ? interface->find(message.selector) : nullptr;
    const bool isNotice = message.kind == MessageKind::notice;
    if (!entry || isNotice != std::holds_alternative<Interface::Notice>(entry->handler)) {
        if (isNotice) return;
        releaseCallPlace();
        Message failure{MessageKind::failure, message.id, {}, {},
                        "The peer does not offer the operation " + message.selector + "."};
        enqueue(std::make_shared<Bytes>(FrameCodec::encode(failure)));
        return;
    }
    if (!isNotice) ++callsInProgress_;  // until sendReply

    Call call{std::move(message.selector), std::move(message.values), peer, shared_from_this()};
    if (const auto* notice = std::get_if<Interface::Notice>(&entry->handler)) {
        try {
            (*notice)(std::move(call));
        } catch (...) {
            // One-way: there is nobody to tell.
        }
        return;
    }

    auto state = std::make_shared<Reply::State>();
    state->connection = weak_from_this();
    state->id = message.id;
    state->fallback = entry->fallback;
    serving_[message.id] = Serving{state};
    Reply reply(state);

    if (const auto* method = std::get_if<Interface::Method>(&entry->handler)) {
        try {
            (*method)(std::move(call), reply);
        } catch (...) {
            reply(entry->fallback);
        }
        return;
    }
    const auto& coroutine = std::get<Interface::Coroutine>(entry->handler);
    auto start = [coroutine, call = std::move(call)]() mutable -> asio::awaitable<Values> {
        co_return co_await coroutine(std::move(call));
    };
    asio::co_spawn(strand_, std::move(start),
                   [reply, fallback = entry->fallback](std::exception_ptr error, Values values) {
                       reply(error ? fallback : std::move(values));
                   });
}

std::pair<std::shared_ptr<Bytes>, std::exception_ptr> Connection::encodeCall(std::uint64_t id, std::string selector,
                                                                             Values arguments, std::size_t limit) {
    try {
        return {std::make_shared<Bytes>(FrameCodec::encode(
                    Message{MessageKind::call, id, std::move(selector), std::move(arguments), {}}, limit)),
                nullptr};
    } catch (const FrameError& error) {
        return {nullptr, std::make_exception_ptr(TransportError(kindOf(error), error.what()))};
    }
}

void Connection::startCall(std::uint64_t id, std::shared_ptr<Bytes> frame, std::exception_ptr encodingError,
                           std::unique_ptr<PendingCall> pending) {
    asio::dispatch(strand_, [self = shared_from_this(), id, frame = std::move(frame), encodingError,
                             pending = std::move(pending)]() mutable {
        if (encodingError) {
            pending->complete(encodingError, {});
        } else if (self->endReason_) {
            pending->complete(std::make_exception_ptr(*self->endReason_), {});
        } else {
            self->pending_.emplace(id, std::move(pending));
            self->enqueue(std::move(frame));
        }
    });
}

void Connection::cancelCall(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
        if (const auto it = self->pending_.find(id); it != self->pending_.end()) {
            auto pending = std::move(it->second);
            self->pending_.erase(it);
            pending->complete(
                std::make_exception_ptr(TransportError(TransportErrorKind::cancelled, "The call was cancelled.")), {});
        }
        // Whether its reply is still to come or came and was not taken, it
        // goes unused: the peer may stop asking its user and say so.
        if (!self->endReason_) {
            self->enqueue(std::make_shared<Bytes>(FrameCodec::encode(Message{MessageKind::cancel, id, {}, {}, {}})));
        }
    });
}

void Connection::withdraw(std::uint64_t id) {
    const auto it = serving_.find(id);
    if (it == serving_.end()) {
        // Answered before the withdrawal came: the two crossed.
        const auto kept = std::find_if(answeredWithdrawable_.begin(), answeredWithdrawable_.end(),
                                       [id](const auto& entry) { return entry.first == id; });
        if (kept == answeredWithdrawable_.end()) return;
        auto handler = std::move(kept->second);
        answeredWithdrawable_.erase(kept);
        tellWithdrawn(handler, true);
        return;
    }
    const auto state = it->second.state.lock();
    auto handler = state ? state->withdraw() : std::function<void(bool)>();
    if (!handler) {
        // Answered, its reply not yet sent, or a call whose handler does not
        // wait for withdrawals: served to the end.
        it->second.withdrawn = true;
        return;
    }
    serving_.erase(it);
    if (callsInProgress_ > 0) --callsInProgress_;
    releaseCallPlace();
    wakeReader();
    tellWithdrawn(handler, false);
}

bool Connection::send(std::string selector, Values arguments) {
    if (ended_) return false;
    std::shared_ptr<Bytes> frame;
    try {
        frame = std::make_shared<Bytes>(
            FrameCodec::encode(Message{MessageKind::notice, 0, std::move(selector), std::move(arguments), {}}, frameLimit_));
    } catch (const FrameError&) {
        return false;
    }
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
        if (!self->endReason_ && self->queuedNotices_ < maxQueuedNotices) self->enqueue(std::move(frame), true);
    });
    return true;
}

void Connection::sendReply(std::uint64_t id, Values values, std::function<void(bool)> onWithdrawn) {
    std::shared_ptr<Bytes> frame;
    try {
        frame = std::make_shared<Bytes>(
            FrameCodec::encode(Message{MessageKind::reply, id, {}, std::move(values), {}}, frameLimit_));
    } catch (const FrameError& error) {
        // The call still gets its one answer: that the reply could not be sent.
        frame = std::make_shared<Bytes>(
            FrameCodec::encode(Message{MessageKind::failure, id, {}, {}, "The reply could not be sent: " +
                                                                             std::string(error.what())}));
    }
    asio::dispatch(strand_, [self = shared_from_this(), id, frame = std::move(frame),
                             onWithdrawn = std::move(onWithdrawn)]() mutable {
        if (self->callsInProgress_ > 0) --self->callsInProgress_;
        self->releaseCallPlace();
        bool withdrawn = false;
        if (const auto it = self->serving_.find(id); it != self->serving_.end()) {
            withdrawn = it->second.withdrawn;
            self->serving_.erase(it);
        }
        if (!self->endReason_) {
            if (self->admitReply(frame->size())) {
                self->enqueue(std::move(frame), false, true);
            } else {
                self->enqueue(std::make_shared<Bytes>(FrameCodec::encode(
                    Message{MessageKind::failure, id, {}, {}, self->replyRefusal(frame->size())})));
                // What building it took is handed back once the queue drains.
                self->largestSinceTrim_ = std::max(self->largestSinceTrim_, frame->size());
                // Its further calls wait until it has read what it is owed.
                self->refusedUntilDrained_ = true;
                frame.reset();
            }
        }
        self->wakeReader();
        if (!onWithdrawn || self->endReason_) return;
        if (withdrawn) {
            tellWithdrawn(onWithdrawn, true);
            return;
        }
        self->answeredWithdrawable_.emplace_back(id, std::move(onWithdrawn));
        if (self->answeredWithdrawable_.size() > answeredKept) self->answeredWithdrawable_.pop_front();
    });
}

// A reply counts against what this peer and all peers may be owed before it
// is queued. A peer of the lesser share that already owes a backlog gets no
// more than its limit: it could otherwise fill that share alone.
bool Connection::admitReply(std::size_t bytes) {
    if (!sharedBacklog_) return true;
    const bool lesser = lesserIntake_;
    if (lesser && queuedBytes_ > 0 && queuedBytes_ + bytes > backlogBytesLimit_) return false;
    return sharedBacklog_->admit(bytes, lesser, queuedBytes_ == 0, peerUid_);
}

std::string Connection::replyRefusal(std::size_t bytes) const {
    const std::string start = "The reply of " + std::to_string(bytes) + " bytes was not sent: the service holds " +
                              std::to_string(queuedBytes_) + " bytes of replies this client has not read, and ";
    const std::string end = ". Read the replies before calling again.";
    if (!lesserIntake_) {
        return start + "at most " + std::to_string(sharedBacklog_->limit(false)) +
               " bytes of unread replies for all clients together" + end;
    }
    const std::size_t share = sharedBacklog_->limit(true);
    return start + "keeps at most " + std::to_string(backlogBytesLimit_.load()) + " bytes for one client, " +
           std::to_string(share / 4) + " for one user and " + std::to_string(share) +
           " for all users who may not change it" + end;
}

void Connection::enqueue(std::shared_ptr<Bytes> frame, bool notice, bool counted) {
    queuedBytes_ += frame->size();
    if (sharedBacklog_ && !counted) sharedBacklog_->add(frame->size(), lesserIntake_, peerUid_);
    if (notice) ++queuedNotices_;
    writeQueue_.push_back(Queued{std::move(frame), notice});
    writeNext();
}

void Connection::writeNext() {
    if (!open_ || writing_ || writeFailed_ || writeQueue_.empty() || endReason_) return;
    writing_ = true;
    auto frame = writeQueue_.front().frame;
    asio::async_write(socket_, asio::buffer(*frame),
                      asio::bind_executor(strand_, [self = shared_from_this(), frame](std::error_code error, std::size_t) {
                          self->writing_ = false;
                          if (self->endReason_) return;
                          if (error) {
                              if (self->connecting_) {
                                  // A service that cut us off may have said why before it
                                  // went: the reader ends the connection once it has read
                                  // what is left, with that reason or as interrupted.
                                  self->writeFailed_ = true;
                                  std::error_code ignored;
                                  self->socket_.shutdown(asio::socket_base::shutdown_send, ignored);
                              } else {
                                  self->end(TransportErrorKind::invalidated, "The peer closed the connection.");
                              }
                              return;
                          }
                          const bool notice = self->writeQueue_.front().notice;
                          self->writeQueue_.pop_front();
                          self->queuedBytes_ -= frame->size();
                          if (self->sharedBacklog_)
                              self->sharedBacklog_->remove(frame->size(), self->lesserIntake_, self->peerUid_);
                          if (notice) --self->queuedNotices_;
                          self->largestSinceTrim_ = std::max(self->largestSinceTrim_, frame->size());
                          if (self->writeQueue_.empty() && self->largestSinceTrim_ >= trimAfter) {
                              self->largestSinceTrim_ = 0;
                              ::malloc_trim(0);
                          }
                          self->wakeReader();
                          self->writeNext();
                      }));
}

void Connection::end(TransportErrorKind kind, const std::string& message, bool droppedPeer) {
    if (endReason_) return;
    endReason_.emplace(kind, message);
    if (droppedPeer) {
        std::lock_guard lock(mutex_);
        dropReason_ = message;
    }
    ended_ = true;
    open_ = false;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    frameTimer_.cancel();
    readGate_.cancel();
    std::size_t largest = largestSinceTrim_;
    for (const auto& queued : writeQueue_) largest = std::max(largest, queued.frame->size());
    if (sharedBacklog_) sharedBacklog_->remove(queuedBytes_, lesserIntake_, peerUid_);
    returnIntake();
    queuedBytes_ = 0;
    queuedNotices_ = 0;
    // The frame being written, if any, is held by its write until that ends.
    writeQueue_.clear();
    if (largest >= trimAfter) ::malloc_trim(0);
    // The listener may admit another in this one's place.
    admission_.reset();

    serving_.clear();
    answeredWithdrawable_.clear();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) call->complete(std::make_exception_ptr(*endReason_), {});

    // Let go of everything the owner gave us: handlers commonly hold the
    // owner, and the owner holds us.
    std::function<void()> invalidation;
    std::function<void()> interruption;
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex_);
        invalidation.swap(invalidationHandler_);
        interruption.swap(interruptionHandler_);
        interface.swap(interface_);
    }
    auto& handler = kind == TransportErrorKind::interrupted ? interruption : invalidation;
    try {
        if (handler) handler();
    } catch (...) {
        // The owner's handler failed; the connection has ended all the same,
        // and the event loop it runs on must go on.
    }
}

}  // namespace platformkit
