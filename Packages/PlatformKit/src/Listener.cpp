#include "PlatformKit/Listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "PlatformKit/SocketLocation.hpp"

namespace platformkit {

namespace {

// Whether a process is still accepting on the socket at `path`.
bool someoneListens(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether the peer has closed its end without sending anything: the
// connect-and-close of someone knocking over and over, which deserves no
// check of its process.
bool peerHasLeft(int fd) {
    char byte;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

// The refusal as the peer reads it, in a failure that answers no call.
void tellRefused(int fd, std::string reason) {
    if (!reason.empty() && reason.front() >= 'a' && reason.front() <= 'z') reason.front() = char(reason.front() - 'a' + 'A');
    if (!reason.empty() && reason.back() != '.') reason += '.';
    Bytes frame;
    try {
        frame = FrameCodec::encode(Message{MessageKind::failure, 0, {}, {}, "The service turned the connection away. " + reason});
    } catch (const FrameError&) {
        return;
    }
    [[maybe_unused]] const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool outOfResources(const std::error_code& error) {
    // asio reports errno values in a category of its own.
    if (error.category() != asio::error::get_system_category()) return false;
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

// The connections admitted and still up, per peer user (as the peers' uids
// count) and in all, and those in reserved places, which go back to the
// users who may take them now.
struct Listener::Admissions {
    // The places in turn: open to all, the reserve, its innermost places
    // and, last, root's own.
    enum class Tier : unsigned char { open, reserve, innermost, root };

    struct Place;

    std::mutex mutex;
    std::map<uid_t, std::size_t> perUser;
    std::size_t total = 0;
    // Attached places past the open ones.
    std::vector<Place*> reserved;

    // Where each tier's places end.
    struct Bounds {
        explicit Bounds(const ListenerLimits& limits) : all(limits.connections) {
            const std::size_t reserve = limits.reserveFor ? std::min(limits.reserved, all) : 0;
            const std::size_t innermost = limits.innermostFor ? std::min(limits.innermost, reserve) : 0;
            open = all - reserve;
            beforeInnermost = all - innermost;
            beforeRoot = all - std::min(limits.forRoot, innermost);
        }
        // The tier of the place that comes after `held` places.
        Tier after(std::size_t held) const {
            return held < open              ? Tier::open
                   : held < beforeInnermost ? Tier::reserve
                   : held < beforeRoot      ? Tier::innermost
                                            : Tier::root;
        }
        std::size_t all, open = 0, beforeInnermost = 0, beforeRoot = 0;
    };

    // What one uid may take, asked of the limits' predicates only as far as
    // it is needed.
    struct Standing {
        bool root = false;
        std::optional<bool> reserve, innermost;

        // Nothing while a predicate must still be asked.
        std::optional<bool> mayTake(Tier tier) const {
            if (tier == Tier::open || root) return true;
            if (tier == Tier::root) return false;
            if (innermost == true) return true;
            if (tier == Tier::innermost) return innermost;
            if (reserve == true) return true;
            if (reserve && innermost) return false;
            return std::nullopt;
        }
        // The last tier it may take, once known.
        std::optional<Tier> highest() const {
            if (root) return Tier::root;
            if (innermost == true) return Tier::innermost;
            if (!innermost || !reserve) return std::nullopt;
            return *reserve ? Tier::reserve : Tier::open;
        }
        // Asks the next predicate mayTake(`tier`) wants, or highest() for
        // the innermost tier.
        void askNext(uid_t uid, const ListenerLimits& limits, Tier tier) {
            if (!innermost && (tier == Tier::innermost || reserve))
                innermost = limits.innermostFor && limits.innermostFor(uid);
            else if (!reserve)
                reserve = limits.reserveFor && limits.reserveFor(uid);
        }
    };

    struct Place {
        Place(std::shared_ptr<Admissions> admissions, uid_t uid, uid_t user, Tier tier)
            : admissions(std::move(admissions)), uid(uid), user(user), tier(tier) {}
        ~Place() {
            std::lock_guard lock(admissions->mutex);
            std::erase(admissions->reserved, this);
            if (given) return;
            --admissions->total;
            if (--admissions->perUser[user] == 0) admissions->perUser.erase(user);
        }
        std::shared_ptr<Admissions> admissions;
        uid_t uid, user;
        Tier tier;
        std::weak_ptr<Connection> connection;
        // Taken over by another connection, which holds it now.
        bool given = false;
    };

    // A place, or nothing when a cap is reached or the peer is refused (the
    // reason in `whyNot`). `user` is what `uid` counts as. `checkPeer` is
    // the peer policy's check, asked here only before a place is taken back
    // from another connection, so that a peer the policy refuses ends
    // nobody's connection; `checked` says whether it was asked.
    static std::shared_ptr<Place> take(const std::shared_ptr<Admissions>& self, uid_t uid, uid_t user,
                                       const ListenerLimits& limits, std::string& whyNot,
                                       const std::function<bool(std::string&)>& checkPeer, bool& checked) {
        const Bounds bounds(limits);
        std::map<uid_t, Standing> standings;
        const auto standingOf = [&](uid_t of) -> Standing& {
            auto [at, added] = standings.try_emplace(of);
            if (added) at->second.root = of == 0 && bounds.beforeRoot < bounds.all;
            return at->second;
        };
        for (;;) {
            // Whose standing, for which tier, must be asked first.
            std::optional<std::pair<uid_t, Tier>> ask;
            std::shared_ptr<Connection> displaced;
            std::string whyDisplaced;
            std::shared_ptr<Place> place;
            {
                std::lock_guard lock(self->mutex);
                std::size_t& mine = self->perUser[user];
                const auto refuse = [&](std::string why) {
                    whyNot = std::move(why);
                    if (mine == 0) self->perUser.erase(user);
                    return nullptr;
                };
                if (mine >= limits.connectionsPerUser)
                    return refuse("user " + std::to_string(uid) +
                                  (user != uid ? " (counted with the uids of user " + std::to_string(user) + ")" : "") +
                                  " already has " + std::to_string(mine) + " connections, the most one user may have");
                Standing& newcomer = standingOf(uid);
                const Tier next = bounds.after(self->total);
                if (self->total < bounds.all) {
                    const auto may = newcomer.mayTake(next);
                    if (may == true) {
                        ++mine;
                        ++self->total;
                        return std::make_shared<Place>(self, uid, user, next);
                    }
                    if (!may) ask.emplace(uid, next);
                }
                // Every place the newcomer may take is held; one of them may
                // be held by a user who may take it no longer. Root's own
                // places are always root's.
                Place* chosen = nullptr;
                if (!ask && !self->reserved.empty()) {
                    if (const auto highest = newcomer.highest(); !highest) {
                        ask.emplace(uid, Tier::innermost);
                    } else {
                        for (Place* held : self->reserved) {
                            if (held->tier > *highest || held->tier == Tier::root) continue;
                            const auto may = standingOf(held->uid).mayTake(held->tier);
                            if (may == false && (!chosen || held->tier > chosen->tier)) chosen = held;
                            if (!may && (!ask || held->tier > ask->second)) ask.emplace(held->uid, held->tier);
                        }
                        // The innermost places are taken back first.
                        if (ask && chosen && ask->second <= chosen->tier) ask.reset();
                        if (ask) chosen = nullptr;
                    }
                }
                if (chosen && !checked) {
                    // Checked outside the lock, and the places looked at again.
                    if (mine == 0) self->perUser.erase(user);
                } else if (chosen) {
                    ++mine;
                    std::erase(self->reserved, chosen);
                    chosen->given = true;
                    if (--self->perUser[chosen->user] == 0) self->perUser.erase(chosen->user);
                    place = std::make_shared<Place>(self, uid, user, chosen->tier);
                    displaced = chosen->connection.lock();
                    whyDisplaced = "The service gave this connection's place to another: it is kept for " +
                                   std::string(chosen->tier == Tier::innermost
                                                   ? "root and the user at this computer"
                                                   : "the users who must always get through") +
                                   ", which user " + std::to_string(chosen->uid) + " no longer is.";
                } else if (!ask) {
                    if (self->total >= bounds.all)
                        return refuse("the service already has " + std::to_string(self->total) +
                                      " connections, the most it takes");
                    return refuse("the service already has " + std::to_string(self->total) + " connections; the other " +
                                  std::to_string(bounds.all - self->total) +
                                  (next == Tier::root        ? " are kept for root"
                                   : next == Tier::innermost ? " are kept for root and the user at this computer"
                                                             : " are kept for the users who must always get through"));
                }
            }
            if (place) {
                // The place is the newcomer's already; the connection that
                // held it ends on its own strand, its peer told why.
                if (displaced) displaced->cutOff(whyDisplaced);
                return place;
            }
            if (!ask) {
                checked = true;
                if (!checkPeer(whyNot)) return nullptr;
                continue;
            }
            // Asked outside the lock: it may read who is at the computer.
            standingOf(ask->first).askNext(ask->first, limits, ask->second);
        }
    }

    // From now on `place` is `connection`'s, which another may take over.
    static void attach(const std::shared_ptr<Admissions>& self, Place& place,
                       const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(self->mutex);
        place.connection = connection;
        if (place.tier != Tier::open) self->reserved.push_back(&place);
    }
};

std::shared_ptr<Listener> Listener::create(asio::any_io_executor executor, std::filesystem::path socketPath,
                                           PeerPolicy policy, AcceptHandler accept) {
    return std::make_shared<Listener>(std::move(executor), std::move(socketPath), std::move(policy), std::move(accept));
}

Listener::Listener(asio::any_io_executor executor, std::filesystem::path socketPath, PeerPolicy policy,
                   AcceptHandler accept)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      acceptor_(strand_),
      socketPath_(std::move(socketPath)),
      policy_(std::move(policy)),
      accept_(std::move(accept)),
      admissions_(std::make_shared<Admissions>()) {}

Listener::~Listener() {
    std::error_code ignored;
    acceptor_.close(ignored);
    removeSocketFile();
}

void Listener::setRefusalHandler(RefusalHandler handler) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(handler);
}

void Listener::setShortageHandler(ShortageHandler handler) {
    std::lock_guard lock(mutex_);
    shortage_ = std::move(handler);
}

void Listener::setLimits(ListenerLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void Listener::resume() {
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || invalidated_) return;
        resumed_ = true;
    }
    listen();
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
}

void Listener::listen() {
    {
        std::lock_guard lock(mutex_);
        if (listening_ || invalidated_) return;
        listening_ = true;
        sharedBacklog_ =
            std::make_shared<SharedBacklog>(limits_.backlogBytes, limits_.lesserBacklogBytes,
                                            limits_.lesserCallsInProgress, limits_.callsInProgress);
        intake_ = std::make_shared<IntakeBudget>(limits_.intakeBytes, limits_.lesserIntakeBytes);
    }
    const std::string where = "The service socket " + socketPath_.string();
    struct stat existing {};
    if (::lstat(socketPath_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) throw SocketLocationError(where + " exists and is not a socket.");
        if (someoneListens(socketPath_)) throw SocketLocationError(where + " is in use by another process.");
        ::unlink(socketPath_.c_str());
    }

    std::error_code error;
    acceptor_.open(asio::local::stream_protocol(), error);
    if (!error) acceptor_.bind(asio::local::stream_protocol::endpoint(socketPath_.string()), error);
    if (error) throw SocketLocationError(where + " could not be bound: " + error.message() + ".");
    // Anyone may knock: the peer policy, not the file mode, decides who is
    // served. The daemon's creation mask would otherwise keep clients out.
    ::chmod(socketPath_.c_str(), 0666);
    struct stat bound {};
    if (::lstat(socketPath_.c_str(), &bound) == 0) {
        boundDevice_ = bound.st_dev;
        boundInode_ = bound.st_ino;
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw SocketLocationError(where + " could not listen: " + error.message() + ".");
}

void Listener::invalidate() {
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
        std::error_code ignored;
        self->acceptor_.close(ignored);
        self->removeSocketFile();
        // The owner's handlers often hold the owner, which holds us.
        self->accept_ = nullptr;
        std::lock_guard lock(self->mutex_);
        self->refusal_ = nullptr;
        self->shortage_ = nullptr;
    });
}

void Listener::removeSocketFile() {
    if (boundInode_ == 0) return;
    // Only our own socket: a later service may have bound the name since.
    struct stat now {};
    if (::lstat(socketPath_.c_str(), &now) == 0 && now.st_dev == boundDevice_ && now.st_ino == boundInode_) {
        ::unlink(socketPath_.c_str());
    }
    boundInode_ = 0;
}

asio::awaitable<void> Listener::acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(strand_);
    for (;;) {
        asio::local::stream_protocol::socket socket(executor_);
        std::error_code error;
        socket = co_await acceptor_.async_accept(executor_, asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            admit(std::move(socket));
            continue;
        }
        if (!acceptor_.is_open() || error == asio::error::operation_aborted) co_return;
        if (!outOfResources(error)) continue;  // that one client gave up; serve the others
        // The waiting client stays queued; until descriptors are freed every
        // retry would fail at once, so pause instead of spinning.
        ShortageHandler shortage;
        std::chrono::milliseconds pause;
        {
            std::lock_guard lock(mutex_);
            shortage = shortage_;
            pause = limits_.acceptBackoff;
        }
        if (shortage) shortage("connections cannot be accepted: " + error.message());
        backoff.expires_after(pause);
        std::error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void Listener::refuse(asio::local::stream_protocol::socket& socket, const PeerCredentials& peer,
                      const std::string& reason) {
    RefusalHandler refusal;
    {
        std::lock_guard lock(mutex_);
        refusal = refusal_;
    }
    tellRefused(socket.native_handle(), reason);
    std::error_code ignored;
    socket.close(ignored);
    if (refusal) refusal(peer, reason);
}

void Listener::admit(asio::local::stream_protocol::socket socket) {
    // Refusing costs less than checking, and churn must not starve the peers
    // waiting behind it in the queue: those that already left get nothing.
    if (peerHasLeft(socket.native_handle())) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    PeerCredentials peer{};
    try {
        peer = PeerPolicy::credentials(socket.native_handle());
    } catch (const std::system_error&) {
    }
    ListenerLimits limits;
    std::shared_ptr<SharedBacklog> sharedBacklog;
    std::shared_ptr<IntakeBudget> intake;
    {
        std::lock_guard lock(mutex_);
        limits = limits_;
        sharedBacklog = sharedBacklog_;
        intake = intake_;
    }
    // Counted before the policy's check, so that the excess costs no more than this.
    const uid_t user = limits.countAs ? limits.countAs(peer.uid) : peer.uid;
    std::string whyNot;
    const auto checkPeer = [&](std::string& why) {
        auto verdict = policy_.check(socket.native_handle(), PeerPolicy::bootClock());
        if (!verdict.admitted) why = std::move(verdict.reason);
        return verdict.admitted;
    };
    bool checked = false;
    auto admission = Admissions::take(admissions_, peer.uid, user, limits, whyNot, checkPeer, checked);
    if (!admission) return refuse(socket, peer, whyNot);
    if (!checked && !checkPeer(whyNot)) return refuse(socket, peer, whyNot);
    auto connection = std::make_shared<Connection>(Connection::AcceptedTag{}, std::move(socket), peer, admission,
                                                   std::move(sharedBacklog), std::move(intake), user);
    Admissions::attach(admissions_, *admission, connection);
    connection->setBacklogLimits(limits.backlog);
    if (limits.intakeFor) connection->setIntakeAllowance(limits.intakeFor(peer.uid));
    bool accepted = false;
    try {
        accepted = accept_ && accept_(connection);
    } catch (...) {
        accepted = false;
    }
    if (accepted) {
        connection->resume();
    } else {
        connection->invalidate();
    }
}

}  // namespace platformkit
