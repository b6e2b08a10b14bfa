#include "PlatformKit/PeerPolicy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platformkit {

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;  // Linux 6.5; older headers lack the name
#endif

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string describe(const PeerCredentials& peer) {
    return "The peer (process " + std::to_string(peer.pid) + ", user " + std::to_string(peer.uid) + ")";
}

std::optional<std::string> readAll(int dirfd, const char* name) {
    FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Field 22 of /proc/<pid>/stat, in clock ticks since boot. The command name
// (field 2) may hold blanks and parentheses, so count from the last ')'.
std::optional<unsigned long long> startTicks(int procDir) {
    const auto stat = readAll(procDir, "stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// A pidfd turns readable once its process has exited. Polling needs no right
// over the process, unlike signalling it: a service without CAP_KILL could
// not prove another user's client alive that way and would refuse them all.
bool pidfdAlive(int pidfd) {
    pollfd watch{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

// Opens /proc/<pid> for the process that connected, and proves afterwards that
// what was read there belongs to it and not to a later process given the same
// id. With a pidfd from the socket this is exact; without one (kernels before
// 6.5) the process must have started no later than the connection.
class PeerProcess {
public:
    PeerProcess(int socket, const PeerCredentials& peer, std::chrono::nanoseconds connectedBy)
        : peer_(peer), connectedBy_(connectedBy) {
        int pidfd = -1;
        socklen_t length = sizeof pidfd;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
            pidfd_ = std::make_unique<FileDescriptor>(pidfd);
        }
        dir_ = std::make_unique<FileDescriptor>(
            ::open(("/proc/" + std::to_string(peer.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    int dir() const { return dir_->get(); }

    // Called after everything was read through dir().
    std::optional<std::string> sameProcessFailure() const {
        if (dir() < 0) return describe(peer_) + " has exited.";
        if (pidfd_) {
            const auto pid = pidOfPidfd(pidfd_->get());
            if (!pid || *pid != peer_.pid || !pidfdAlive(pidfd_->get())) return describe(peer_) + " has exited.";
        }
        // Even with a pidfd: a process that started after the connection was
        // made cannot be the one that made it.
        const auto ticks = startTicks(dir());
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (!ticks || hz <= 0) return describe(peer_) + " has exited.";
        const auto startedAt = std::chrono::nanoseconds(static_cast<long long>(*ticks) * (1'000'000'000LL / hz));
        if (startedAt > connectedBy_) return describe(peer_) + " is not the process that connected.";
        return std::nullopt;
    }

private:
    PeerCredentials peer_;
    std::chrono::nanoseconds connectedBy_;
    std::unique_ptr<FileDescriptor> pidfd_;
    std::unique_ptr<FileDescriptor> dir_;
};

std::optional<std::string> executableFailure(int procDir, const PeerCredentials& peer,
                                             const std::filesystem::path& installed) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procDir, "exe", target, sizeof target - 1);
    if (n < 0) return describe(peer) + " runs an executable that cannot be read.";
    const std::string running(target, static_cast<std::size_t>(n));

    struct stat peerExe {};
    struct stat installedExe {};
    if (::fstatat(procDir, "exe", &peerExe, 0) != 0) return describe(peer) + " runs an executable that cannot be read.";
    if (::stat(installed.c_str(), &installedExe) != 0) {
        return describe(peer) + " cannot be checked: " + installed.string() + " is missing.";
    }
    // The same file (not merely the same name: a replaced or deleted binary has
    // another inode), owned by root and writable by nobody else.
    if (running != installed.string() || peerExe.st_dev != installedExe.st_dev || peerExe.st_ino != installedExe.st_ino) {
        return describe(peer) + " runs " + running + ", not " + installed.string() + ".";
    }
    if (installedExe.st_uid != 0 || (installedExe.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return describe(peer) + " runs " + running + ", which is not owned by root or is writable by others.";
    }
    return std::nullopt;
}

}  // namespace

PeerPolicy PeerPolicy::forService(std::filesystem::path installedExecutable, bool devMode) {
    return devMode ? user(::geteuid()) : executable(std::move(installedExecutable));
}

PeerPolicy PeerPolicy::forClient(bool devMode) { return user(devMode ? ::geteuid() : 0); }

PeerPolicy PeerPolicy::executable(std::filesystem::path installedExecutable) {
    PeerPolicy policy;
    // /proc/<pid>/exe shows the resolved path, so compare against that.
    std::error_code error;
    auto resolved = std::filesystem::canonical(installedExecutable, error);
    policy.executable_ = error ? std::move(installedExecutable) : std::move(resolved);
    return policy;
}

PeerPolicy PeerPolicy::user(uid_t uid) {
    PeerPolicy policy;
    policy.uid_ = uid;
    return policy;
}

PeerCredentials PeerPolicy::credentials(int socket) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "The peer's credentials could not be read");
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::chrono::nanoseconds PeerPolicy::bootClock() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

PeerVerdict PeerPolicy::check(int socket, std::chrono::nanoseconds connectedBy) const {
    PeerCredentials peer;
    try {
        peer = credentials(socket);
    } catch (const std::system_error& error) {
        return {false, std::string(error.what()) + "."};
    }
    if (peer.pid <= 0) return {false, describe(peer) + " has no process the kernel can name."};

    if (uid_ && peer.uid != *uid_) {
        return {false, describe(peer) + " does not run as user " + std::to_string(*uid_) + "."};
    }
    if (executable_) {
        PeerProcess process(socket, peer, connectedBy);
        if (process.dir() < 0) return {false, describe(peer) + " has exited."};
        if (auto failure = executableFailure(process.dir(), peer, *executable_)) return {false, *failure};
        if (auto failure = process.sameProcessFailure()) return {false, *failure};
    }
    return {true, {}};
}

}  // namespace platformkit
