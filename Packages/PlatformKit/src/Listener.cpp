#include "PlatformKit/Listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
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

}  // namespace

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
      accept_(std::move(accept)) {}

Listener::~Listener() {
    std::error_code ignored;
    acceptor_.close(ignored);
    removeSocketFile();
}

void Listener::setRefusalHandler(RefusalHandler handler) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(handler);
}

void Listener::resume() {
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || invalidated_) return;
        resumed_ = true;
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

    asio::co_spawn(strand_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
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
    for (;;) {
        asio::local::stream_protocol::socket socket(executor_);
        try {
            socket = co_await acceptor_.async_accept(executor_, asio::use_awaitable);
        } catch (const std::system_error& error) {
            if (!acceptor_.is_open()) co_return;
            // Out of descriptors and the like: keep serving the others.
            if (error.code() == asio::error::operation_aborted) co_return;
            continue;
        }
        admit(std::move(socket));
    }
}

void Listener::admit(asio::local::stream_protocol::socket socket) {
    const auto verdict = policy_.check(socket.native_handle(), PeerPolicy::bootClock());
    PeerCredentials peer{};
    try {
        peer = PeerPolicy::credentials(socket.native_handle());
    } catch (const std::system_error&) {
    }
    if (!verdict.admitted) {
        RefusalHandler refusal;
        {
            std::lock_guard lock(mutex_);
            refusal = refusal_;
        }
        std::error_code ignored;
        socket.close(ignored);
        if (refusal) refusal(peer, verdict.reason);
        return;
    }
    auto connection = std::make_shared<Connection>(Connection::AcceptedTag{}, std::move(socket), peer);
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
