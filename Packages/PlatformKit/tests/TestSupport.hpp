/*
 * Helpers for PlatformKit socket tests. They provide a self-removing temporary directory, a
 * one-thread asio loop that test code can block on for coroutines, a forked child process hosting
 * a `Listener`, and plain POSIX sockets for tests that need exact control over when a connection
 * is accepted or connected.
 */
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "PlatformKit/Connection.hpp"
#include "PlatformKit/Listener.hpp"

namespace platformkit::testing {

// A short private directory: socket paths must stay under 108 bytes.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pk-XXXXXX";
        // `mkdtemp` fills in the X's of `pattern` in place, and `path_` copies the result before
        // `pattern` goes out of scope.
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // The `error_code` overload keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path socket() const { return path_ / "svc.sock"; }

private:
    std::filesystem::path path_;
};

// An io_context served by one thread, so everything on it runs in order.
class Loop {
public:
    // `work_` is declared before `thread_`, so the guard exists before `run()` starts and keeps it
    // from returning while nothing is queued.
    Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Loop() {
        // `stop()` abandons anything still queued; `drain()` is the way to let queued work finish.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    template <typename T>
    T run(asio::awaitable<T> awaitable) {
        // Blocks the calling thread until the coroutine completes on the loop thread, and `get()`
        // rethrows any exception it raised. Calling this on the loop thread itself would block the
        // only thread serving the loop.
        return asio::co_spawn(io_, std::move(awaitable), asio::use_future).get();
    }
    template <typename T>
    std::future<T> start(asio::awaitable<T> awaitable) {
        return asio::co_spawn(io_, std::move(awaitable), asio::use_future);
    }
    // Lets the loop finish what is queued and returns when it has run dry.
    void drain() {
        // After this the thread has been joined, so the destructor's `joinable()` check skips the
        // second join.
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A service in a forked child process, serving `makeInterface()` on every
// admitted connection, optionally as another user. Killed when this goes away.
class ChildService {
public:
    ChildService(std::filesystem::path socket, std::function<std::shared_ptr<Interface>()> makeInterface,
                 std::optional<uid_t> runAs = std::nullopt, std::size_t frameLimit = FrameCodec::maxBodySize) {
        // The child writes one byte to this pipe once its listener is resumed, so the constructor
        // returns only after the socket can accept connections.
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (runAs) {
                // The directory is handed to the target user before privileges are dropped, so the
                // child can still create its socket there afterwards. `setgid` must come before
                // `setuid`, and the uid is also used as the gid.
                if (::chown(socket.parent_path().c_str(), *runAs, static_cast<gid_t>(-1)) != 0 ||
                    ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0) {
                    ::_exit(3);
                }
            }
            asio::io_context io;
            // Clients of the tests run as the parent's user.
            auto listener = Listener::create(io.get_executor(), socket, PeerPolicy::user(parentUid_),
                                        [&](const std::shared_ptr<Connection>& connection) {
                                            // Each admitted connection gets a fresh interface from
                                            // the factory, along with the requested frame limit.
                                            connection->setExportedInterface(makeInterface());
                                            connection->setFrameLimit(frameLimit);
                                            return true;
                                        });
            try {
                listener->resume();
            } catch (...) {
                ::_exit(4);
            }
            const char byte = 1;
            // The child's exit codes 3, 4 and 5 tell apart its failure points. The parent only
            // ever sees `started()` as false.
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            io.run();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has already closed its write end, so a child that exits without writing makes
        // `read` return 0 instead of blocking.
        started_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ChildService() { kill(); }

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    void kill() {
        // Skips the kill when the fork failed or the child was already killed and reaped.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    const uid_t parentUid_ = ::geteuid();
    pid_t pid_ = -1;
    bool started_ = false;
};

// A listening socket without asio, so a test controls when it accepts.
class RawListener {
public:
    explicit RawListener(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sun_family = AF_UNIX;
        // Copying at most size-1 bytes leaves the last byte as the terminator zeroed by
        // `address_{}`. Longer paths are silently cut short.
        std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
        // Connections queue in the backlog of 4 until the test calls `accept()`.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 || ::listen(fd_, 4) != 0) {
            std::abort();
        }
    }
    ~RawListener() { ::close(fd_); }
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // A child process that connects and leaves at once.
    pid_t connectFromChildThatExits() {
        const pid_t pid = ::fork();
        // The child exits right after connecting, so the accepted peer is already gone. The caller
        // must reap the returned pid.
        if (pid == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
            ::_exit(0);
        }
        return pid;
    }

private:
    int fd_ = -1;
    sockaddr_un address_{};
};

// A raw client socket connected to `path`, or -1.
inline int connectRaw(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Returns -1 when nothing is listening at `path`.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace platformkit::testing
