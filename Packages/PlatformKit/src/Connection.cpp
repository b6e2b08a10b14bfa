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
    perUser_[user] += bytes;
    if (lesser) lesserTotal_ += bytes;
}

SharedBacklog::Full SharedBacklog::admit(std::size_t bytes, bool lesser, uid_t user) {
    std::lock_guard lock(mutex_);
    const auto mine = perUser_.find(user);
    const std::size_t owed = mine == perUser_.end() ? 0 : mine->second;
    Full full = Full::nothing;
    // A user owed nothing gets this one, whatever the others hold.
    if (owed > 0) {
        const std::size_t perUser = lesserLimit_ / 4;
        if (lesser && (bytes > perUser || owed > perUser - bytes)) {
            full = Full::user;
        } else if (lesser && (bytes > lesserLimit_ || lesserTotal_ > lesserLimit_ - bytes)) {
            full = Full::lesserShare;
        } else if (bytes > limit_ || total_ > limit_ - bytes) {
            full = Full::all;
        }
    }
    if (full != Full::nothing) return full;
    total_ += bytes;
    perUser_[user] += bytes;
    if (lesser) lesserTotal_ += bytes;
    return Full::nothing;
}

void SharedBacklog::remove(std::size_t bytes, bool lesser, uid_t user) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        total_ -= std::min(bytes, total_);
        if (lesser) lesserTotal_ -= std::min(bytes, lesserTotal_);
        if (const auto mine = perUser_.find(user); mine != perUser_.end()) {
            mine->second -= std::min(bytes, mine->second);
            if (mine->second == 0) perUser_.erase(mine);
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

std::size_t SharedBacklog::owedTo(uid_t user) const {
    std::lock_guard lock(mutex_);
    const auto mine = perUser_.find(user);
    return mine == perUser_.end() ? 0 : mine->second;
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

// While anyone waits, every place is held: a free one is handed on at once.
// So a call that finds one free has nobody to pass.
bool SharedBacklog::takeCall(bool lesser, uid_t) {
    std::lock_guard lock(mutex_);
    Places& pool = places_[lesser];
    if (pool.served >= pool.limit) return false;
    ++pool.served;
    return true;
}

void SharedBacklog::giveCall(bool lesser) {
    std::function<void()> granted;
    {
        std::lock_guard lock(mutex_);
        Places& pool = places_[lesser];
        if (pool.turns.empty()) {
            if (pool.served > 0) --pool.served;
            return;
        }
        // The place goes, still held, to the first call of the user whose
        // turn it is; that user goes to the back of the line if it has more.
        const uid_t user = pool.turns.front();
        pool.turns.pop_front();
        auto& calls = pool.waiting[user];
        granted = std::move(calls.front());
        calls.pop_front();
        if (calls.empty()) {
            pool.waiting.erase(user);
        } else {
            pool.turns.push_back(user);
        }
    }
    granted();
}

void SharedBacklog::whenCallFree(std::function<void()> granted, bool lesser, uid_t user) {
    {
        std::lock_guard lock(mutex_);
        Places& pool = places_[lesser];
        if (pool.served >= pool.limit) {
            auto& calls = pool.waiting[user];
            if (calls.empty()) pool.turns.push_back(user);
            calls.push_back(std::move(granted));
            return;
        }
        ++pool.served;
    }
    granted();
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

void Reply::waitsInLine() const {
    if (auto connection = state_->connection.lock()) connection->givePlaceBack(state_->id);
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
      frameTimer_(strand_),
      unreadTimer_(strand_) {}

Connection::Connection(AcceptedTag, asio::local::stream_protocol::socket socket, PeerCredentials peer,
                       std::shared_ptr<void> admission, std::shared_ptr<SharedBacklog> sharedBacklog,
                       std::shared_ptr<IntakeBudget> intake, std::optional<uid_t> countedAs)
    : peer_(peer),
      connecting_(false),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      readGate_(strand_),
      sharedBacklog_(std::move(sharedBacklog)),
      frameTimer_(strand_),
      unreadTimer_(strand_),
      admission_(std::move(admission)),
      intake_(std::move(intake)),
      peerUid_(countedAs.value_or(peer.uid)) {}

Connection::~Connection() {
    for (; callPlaces_ > 0; --callPlaces_) sharedBacklog_->giveCall(lesserIntake_);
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
    unreadDeadline_ = std::max<std::int64_t>(limits.unreadDeadline.count(), 1);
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

void Connection::cutOff(std::string why) {
    asio::dispatch(strand_, [self = shared_from_this(), why = std::move(why)] {
        if (self->endReason_) return;
        self->tellPeer(why);
        self->end(TransportErrorKind::invalidated, why, true);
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
            // A call's decoded arguments stay in memory until it is served,
            // so its frame's bytes stay drawn until then.
            if (message.kind == MessageKind::call) {
                intakeOfRead_ = std::exchange(intakeHeld_, 0);
            } else {
                returnIntake();
            }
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
    giveIntake(std::exchange(intakeHeld_, 0));
}

// What a served call drew is given back; the heap its arguments took is
// handed back to the system with its reply's, as after a large reply.
void Connection::giveIntake(std::size_t bytes) {
    if (!intake_ || bytes == 0) return;
    intake_->give(bytes, lesserIntake_);
    largestSinceTrim_ = std::max(largestSinceTrim_, bytes + IntakeBudget::unbudgetedBytes);
}

// The call's place and what its frame drew go back once it is over.
void Connection::finishServing(const Serving& serving) {
    if (!serving.placeGivenBack) releaseCallPlace();
    giveIntake(serving.intake);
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

// A peer's call is served only in one of the places its listener keeps for
// all calls of its share together.
bool Connection::takeCallPlace() {
    if (!sharedBacklog_) return true;
    if (!sharedBacklog_->takeCall(lesserIntake_, peerUid_)) return false;
    ++callPlaces_;
    return true;
}

void Connection::releaseCallPlace() {
    if (callPlaces_ == 0) return;
    --callPlaces_;
    sharedBacklog_->giveCall(lesserIntake_);
}

void Connection::givePlaceBack(std::uint64_t id) {
    asio::dispatch(strand_, [self = shared_from_this(), id] {
        const auto it = self->serving_.find(id);
        if (it == self->serving_.end() || it->second.placeGivenBack) return;
        it->second.placeGivenBack = true;
        self->releaseCallPlace();
        self->wakeReader();
    });
}

// The place comes already held: one this connection can no longer use is
// handed on at once, or the calls waiting behind it would wait for ever.
void Connection::awaitCallPlace() {
    const bool lesser = lesserIntake_;
    sharedBacklog_->whenCallFree(
        [weak = weak_from_this(), backlog = sharedBacklog_, lesser] {
            auto self = weak.lock();
            if (!self) {
                backlog->giveCall(lesser);
                return;
            }
            asio::post(self->strand_, [self] {
                ++self->callPlaces_;
                if (!self->waitingCall_ || self->ended_) {
                    self->releaseCallPlace();
                    return;
                }
                auto message = std::move(*self->waitingCall_);
                self->waitingCall_.reset();
                self->deliver(std::move(message));
                self->wakeReader();
            });
        },
        lesser, peerUid_);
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
        finishServing(Serving{{}, false, false, std::exchange(intakeOfRead_, 0)});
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
    serving_[message.id] = Serving{state, false, false, std::exchange(intakeOfRead_, 0)};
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
    const Serving withdrawn = it->second;
    serving_.erase(it);
    if (callsInProgress_ > 0) --callsInProgress_;
    finishServing(withdrawn);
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
    std::shared_ptr<const FrameCodec::Frame> frame;
    try {
        frame = std::make_shared<const FrameCodec::Frame>(
            FrameCodec::encodeFrame(Message{MessageKind::reply, id, {}, std::move(values), {}}, frameLimit_));
    } catch (const FrameError& error) {
        // The call still gets its one answer: that the reply could not be sent.
        frame = std::make_shared<const FrameCodec::Frame>(FrameCodec::encodeFrame(
            Message{MessageKind::failure, id, {}, {}, "The reply could not be sent: " + std::string(error.what())}));
    }
    asio::dispatch(strand_, [self = shared_from_this(), id, frame = std::move(frame),
                             onWithdrawn = std::move(onWithdrawn)]() mutable {
        if (self->callsInProgress_ > 0) --self->callsInProgress_;
        bool withdrawn = false;
        if (const auto it = self->serving_.find(id); it != self->serving_.end()) {
            withdrawn = it->second.withdrawn;
            self->finishServing(it->second);
            self->serving_.erase(it);
        } else {
            self->releaseCallPlace();
        }
        if (!self->endReason_) {
            if (auto refusal = self->refuseReply(frame->size); !refusal) {
                self->enqueue(std::move(frame), false, true);
            } else {
                self->enqueue(std::make_shared<Bytes>(
                    FrameCodec::encode(Message{MessageKind::failure, id, {}, {}, std::move(*refusal)})));
                // What building it took is handed back once the queue drains.
                self->largestSinceTrim_ = std::max(self->largestSinceTrim_, frame->size);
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

// A reply counts against what this peer, its user and all peers may be owed
// before it is queued: the reason it is not, or nothing. A peer of the
// lesser share that already owes a backlog gets no more than its limit: it
// could otherwise fill that share alone.
std::optional<std::string> Connection::refuseReply(std::size_t bytes) {
    if (!sharedBacklog_) return std::nullopt;
    const bool lesser = lesserIntake_;
    const std::string start = "The reply of " + std::to_string(bytes) + " bytes was not sent: ";
    if (lesser && queuedBytes_ > 0 && queuedBytes_ + bytes > backlogBytesLimit_) {
        return start + "the service holds " + std::to_string(queuedBytes_) +
               " bytes of replies this client has not read, and keeps at most " +
               std::to_string(backlogBytesLimit_.load()) + " bytes for one client. Read the replies before calling again.";
    }
    switch (sharedBacklog_->admit(bytes, lesser, peerUid_)) {
        case SharedBacklog::Full::nothing: return std::nullopt;
        case SharedBacklog::Full::user:
            return start + "the service holds " + std::to_string(sharedBacklog_->owedTo(peerUid_)) +
                   " bytes of replies that user " + std::to_string(peerUid_) +
                   " has not read on its connections, and keeps at most " +
                   std::to_string(sharedBacklog_->perUserLimit()) +
                   " bytes for one user. Read the replies before calling again.";
        case SharedBacklog::Full::lesserShare:
            return start + "the service keeps at most " + std::to_string(sharedBacklog_->limit(true)) +
                   " bytes of unread replies for all users who may not change it together, and other users' "
                   "replies fill that now. Try again shortly.";
        case SharedBacklog::Full::all:
            return start + "the service keeps at most " + std::to_string(sharedBacklog_->limit(false)) +
                   " bytes of unread replies for all clients together, and " +
                   (sharedBacklog_->owedTo(peerUid_) > 0 ? "this user's and other " : "other ") +
                   "clients' replies fill that now. Read the replies before calling again, or try again shortly.";
    }
    return std::nullopt;
}

void Connection::enqueue(std::shared_ptr<Bytes> frame, bool notice, bool counted) {
    auto whole = std::make_shared<FrameCodec::Frame>();
    whole->size = frame->size();
    whole->pieces.push_back(std::move(frame));
    enqueue(std::shared_ptr<const FrameCodec::Frame>(std::move(whole)), notice, counted);
}

void Connection::enqueue(std::shared_ptr<const FrameCodec::Frame> frame, bool notice, bool counted) {
    queuedBytes_ += frame->size;
    if (sharedBacklog_ && !counted) sharedBacklog_->add(frame->size, lesserIntake_, peerUid_);
    if (notice) ++queuedNotices_;
    writeQueue_.push_back(Queued{std::move(frame), notice, std::chrono::steady_clock::now()});
    if (sharedBacklog_ && lesserIntake_ && !unreadTimerArmed_ && !endReason_) {
        unreadTimerArmed_ = true;
        unreadTimer_.expires_at(writeQueue_.front().since + std::chrono::nanoseconds(unreadDeadline_.load()));
        awaitUnreadDeadline();
    }
    writeNext();
}

void Connection::awaitUnreadDeadline() {
    unreadTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->endReason_) {
            self->unreadTimerArmed_ = false;
            return;
        }
        if (self->writeQueue_.empty()) {
            self->unreadTimerArmed_ = false;
            return;
        }
        // What it still owes, not when it last read: a peer that takes a
        // little now and then would otherwise hold a large reply for ever.
        const auto deadline = std::chrono::nanoseconds(self->unreadDeadline_.load());
        const auto due = self->writeQueue_.front().since + deadline;
        if (std::chrono::steady_clock::now() < due) {
            self->unreadTimer_.expires_at(due);
            self->awaitUnreadDeadline();
            return;
        }
        self->unreadTimerArmed_ = false;
        const std::string why = "The client did not read in " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                                " seconds what it was sent, and still leaves " + std::to_string(self->queuedBytes_) +
                                " bytes of replies unread; the room they take is shared with other users.";
        self->end(TransportErrorKind::invalidated, why, true);
    });
}

void Connection::writeNext() {
    if (!open_ || writing_ || writeFailed_ || writeQueue_.empty() || endReason_) return;
    writing_ = true;
    auto frame = writeQueue_.front().frame;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(frame->pieces.size());
    for (const auto& piece : frame->pieces) buffers.push_back(asio::buffer(*piece));
    asio::async_write(socket_, buffers,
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
                          self->queuedBytes_ -= frame->size;
                          if (self->sharedBacklog_)
                              self->sharedBacklog_->remove(frame->size, self->lesserIntake_, self->peerUid_);
                          if (notice) --self->queuedNotices_;
                          self->largestSinceTrim_ = std::max(self->largestSinceTrim_, frame->size);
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
    unreadTimer_.cancel();
    readGate_.cancel();
    returnIntake();
    giveIntake(std::exchange(intakeOfRead_, 0));
    for (auto& [id, serving] : serving_) giveIntake(std::exchange(serving.intake, 0));
    std::size_t largest = largestSinceTrim_;
    for (const auto& queued : writeQueue_) largest = std::max(largest, queued.frame->size);
    if (sharedBacklog_) sharedBacklog_->remove(queuedBytes_, lesserIntake_, peerUid_);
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
