#include "Filter/Netfilter/SocketIndex.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tervanquil::netfilter {

namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

std::optional<std::int32_t> number(const char* name) {
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    if (end == name || *end != '\0' || value < 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// "socket:[12345]" to 12345.
std::optional<std::uint64_t> socketInode(const char* target, ssize_t length) {
    constexpr std::string_view prefix = "socket:[";
    if (length <= static_cast<ssize_t>(prefix.size()) + 1 || target[length - 1] != ']' ||
        std::memcmp(target, prefix.data(), prefix.size()) != 0)
        return std::nullopt;
    std::uint64_t inode = 0;
    for (ssize_t i = static_cast<ssize_t>(prefix.size()); i < length - 1; ++i) {
        if (target[i] < '0' || target[i] > '9') return std::nullopt;
        inode = inode * 10 + static_cast<std::uint64_t>(target[i] - '0');
    }
    return inode;
}

constexpr std::size_t recentOwners = 4;

// A socket made under a user's uid may be held by that user's processes or
// by root's: a root process that made it under the user's file system uid,
// or the user's own process that is not dumpable, whose /proc entry is
// root's.
bool mayHold(uid_t holder, std::optional<uid_t> uid) { return !uid || holder == *uid || holder == 0; }
// Pids tried after the newest seen before /proc is listed: pids are handed
// out in rising order, so a program just started is usually among them,
// and a pid not in use costs one stat.
constexpr std::int32_t probedPids = 16;

// The process a task (a process or one of its threads) belongs to.
std::optional<std::int32_t> threadGroup(int procDirectory, std::int32_t task) {
    const int fd = ::openat(procDirectory, (std::to_string(task) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // "Tgid:" comes fourth, after a name of at most 64 bytes, escaped.
    char buffer[1024];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view key = "\nTgid:";
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::int32_t group = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), group);
    if (error != std::errc{} || end == text.data() + at || group <= 0) return std::nullopt;
    return group;
}
// Fd numbers kept per process: as many as a program's threads would use for
// connections opened side by side.
constexpr std::size_t recentFds = 4;

} // namespace

SocketIndex::SocketIndex(ScanLimits limits, std::filesystem::path proc) : limits_(limits), proc_(std::move(proc)) {}

SocketIndex::~SocketIndex() {
    if (procDirectory_ >= 0) ::close(procDirectory_);
}

SocketIndex::Counters SocketIndex::counters() const {
    std::lock_guard lock(mutex_);
    Counters counters = counters_;
    counters.entries = sockets_.size();
    return counters;
}

int SocketIndex::procDirectory() {
    if (procDirectory_ < 0) procDirectory_ = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return procDirectory_;
}

std::optional<std::int32_t> SocketIndex::owner(std::uint64_t inode, std::optional<uid_t> uid) {
    std::lock_guard lock(mutex_);
    if (const auto found = sockets_.find(inode); found != sockets_.end()) {
        const auto process = processes_.find(found->second.pid);
        // The fd is read again: the process may have closed it, or gone and
        // left its pid to another.
        if (process != processes_.end() && stillHeld(found->second, inode)) {
            if (!mayHold(process->second.uid, uid)) return std::nullopt;
            ++counters_.hits;
            process->second.lastOwned = ++listings_;
            return found->second.pid;
        }
        sockets_.erase(found);
    }
    ++counters_.misses;
    return rescan(inode, uid);
}

namespace {

std::optional<std::uint64_t> socketAt(int procDirectory, const std::string& path) {
    char target[64];
    const ssize_t length = ::readlinkat(procDirectory, path.c_str(), target, sizeof target);
    return length > 0 ? socketInode(target, length) : std::nullopt;
}

} // namespace

bool SocketIndex::stillHeld(const Held& held, std::uint64_t inode) {
    const int directory = procDirectory();
    return directory >= 0 &&
           socketAt(directory, std::to_string(held.pid) + "/fd/" + std::to_string(held.fd)) == inode;
}

std::optional<std::int32_t> SocketIndex::rescan(std::uint64_t inode, std::optional<uid_t> uid) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.time;
    const int procDirectory = this->procDirectory();
    if (procDirectory < 0) return std::nullopt;
    const std::uint64_t now = ++listings_;
    std::size_t read = 0;

    // A process that opened the last sockets most likely opened this one:
    // the fds where it held sockets are read before /proc is listed at all.
    std::vector<std::pair<std::uint64_t, std::int32_t>> recent;
    for (const auto& [pid, process] : processes_)
        if (process.lastOwned > 0 && mayHold(process.uid, uid)) recent.emplace_back(process.lastOwned, pid);
    const auto first = std::min<std::size_t>(recent.size(), recentOwners);
    std::partial_sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(first), recent.end(),
                      std::greater<>());
    recent.resize(first);
    for (const auto& [owned, pid] : recent) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Process& process = processes_[pid];
        if (reused(procDirectory, pid, process, inode)) {
            process.lastOwned = now;
            return pid;
        }
    }
    for (const auto& [owned, pid] : recent) {
        if (read++ >= limits_.processes || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Process& process = processes_[pid];
        bool gone = false;
        if (this->read(procDirectory, pid, process, inode, &gone)) {
            process.lastOwned = now;
            return pid;
        }
        // Left in, it would stay among the latest owners, read in vain at
        // every miss until /proc is listed again, which a miss found among
        // the new pids never does: a process per connection leaves one gone
        // owner behind each time.
        if (gone) processes_.erase(pid);
    }

    if (const auto owner = probeNewPids(procDirectory, inode, uid, now, read, deadline)) return owner;
    if (read >= limits_.processes || std::chrono::steady_clock::now() >= deadline) return std::nullopt;

    // A listing of its own: the kept descriptor's position is shared.
    const int listed = ::openat(procDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::nullopt;
    Directory listing(fdopendir(listed));
    if (!listing) {
        ::close(listed);
        return std::nullopt;
    }
    // A process the index has never seen most likely owns a socket it has
    // never seen: a program that was just started. Those are read first,
    // before the rest are looked at one stat each.
    ++counters_.listings;
    std::vector<std::int32_t> fresh, known;
    std::int32_t highest = 0;
    while (dirent* entry = readdir(listing.get())) {
        const auto pid = number(entry->d_name);
        if (!pid || *pid == 0) continue;
        if (newestPid_ == 0) highest = std::max(highest, *pid);
        const auto [at, added] = processes_.try_emplace(*pid);
        at->second.seenIn = now;
        (added ? fresh : known).push_back(*pid);
    }
    // Only a first guess: once pids wrap round, long-lived processes keep
    // high pids while new ones get low ones.
    if (newestPid_ == 0) newestPid_ = highest;
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (it->second.seenIn != now) {
            forget(it->first, it->second);
            it = processes_.erase(it);
        } else {
            ++it;
        }
    }
    const auto wasRecent = [&recent](std::int32_t pid) {
        return std::any_of(recent.begin(), recent.end(), [pid](const auto& entry) { return entry.second == pid; });
    };
    // Its uid and its count of open files, from one stat of its fd
    // directory; nothing when the process is gone or not of `uid`.
    const auto look = [&](std::int32_t pid, Process& process) -> std::optional<off_t> {
        struct stat status {};
        if (::fstatat(procDirectory, (std::to_string(pid) + "/fd").c_str(), &status, 0) != 0) return std::nullopt;
        process.uid = status.st_uid;
        if (!mayHold(status.st_uid, uid)) return std::nullopt;
        return status.st_size;
    };
    // A budget left when the miss is over: the listing itself is not the cost.
    const auto spent = [&] { return read >= limits_.processes || std::chrono::steady_clock::now() >= deadline; };

    for (const std::int32_t pid : fresh) {
        Process& process = processes_[pid];
        if (!look(pid, process)) continue;
        if (spent()) return std::nullopt;
        ++read;
        if (this->read(procDirectory, pid, process, inode)) {
            process.lastOwned = now;
            newestPid_ = pid;
            return pid;
        }
    }

    // The rest in order: those whose count of open files changed since they
    // were last read, then those that owned sockets lately.
    std::vector<std::int32_t> changed, unchanged;
    for (const std::int32_t pid : known) {
        Process& process = processes_[pid];
        if (wasRecent(pid)) continue;
        const auto openFiles = look(pid, process);
        if (!openFiles) continue;
        // openFiles changes only when the process is read, so one left
        // unread stays first in line for the next miss.
        (process.openFiles != *openFiles ? changed : unchanged).push_back(pid);
    }
    std::stable_sort(unchanged.begin(), unchanged.end(), [this](std::int32_t a, std::int32_t b) {
        return processes_[a].lastOwned > processes_[b].lastOwned;
    });

    for (const auto* group : {&changed, &unchanged}) {
        for (const std::int32_t pid : *group) {
            if (spent()) return std::nullopt;
            ++read;
            Process& process = processes_[pid];
            if (this->read(procDirectory, pid, process, inode)) {
                process.lastOwned = now;
                return pid;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> SocketIndex::probeNewPids(int procDirectory, std::uint64_t inode,
                                                      std::optional<uid_t> uid, std::uint64_t now, std::size_t& read,
                                                      std::chrono::steady_clock::time_point deadline) {
    if (newestPid_ <= 0) return std::nullopt;
    const std::int64_t last = std::min<std::int64_t>(std::int64_t{newestPid_} + probedPids, INT32_MAX);
    for (std::int64_t next = std::int64_t{newestPid_} + 1; next <= last; ++next) {
        const auto task = static_cast<std::int32_t>(next);
        struct stat status {};
        if (::fstatat(procDirectory, (std::to_string(task) + "/fd").c_str(), &status, 0) != 0) continue;
        newestPid_ = task;
        if (!mayHold(status.st_uid, uid)) continue;
        // A new thread shows its process's fds under its own id; the
        // socket is the process's.
        const auto group = threadGroup(procDirectory, task);
        if (!group) continue;
        if (read++ >= limits_.processes || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Process& process = processes_[*group];
        process.uid = status.st_uid;
        process.seenIn = now;
        if (this->read(procDirectory, *group, process, inode)) {
            process.lastOwned = now;
            return *group;
        }
    }
    return std::nullopt;
}

bool SocketIndex::read(int procDirectory, std::int32_t pid, Process& process, std::uint64_t inode, bool* gone) {
    ++counters_.processesRead;
    const std::string name = std::to_string(pid);
    struct stat status {};
    const int fdDirectory = ::openat(procDirectory, (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirectory < 0 && gone) *gone = errno == ENOENT || errno == ESRCH;
    forget(pid, process);
    if (fdDirectory < 0) return false;
    if (::fstat(fdDirectory, &status) == 0) process.openFiles = status.st_size;
    Directory fds(fdopendir(fdDirectory));
    if (!fds) {
        ::close(fdDirectory);
        return false;
    }
    bool found = false;
    char target[64];
    while (dirent* entry = readdir(fds.get())) {
        const auto fd = number(entry->d_name);
        if (!fd) continue;
        const ssize_t length = ::readlinkat(dirfd(fds.get()), entry->d_name, target, sizeof target);
        const auto socket = length > 0 ? socketInode(target, length) : std::nullopt;
        if (!socket) continue;
        sockets_.insert_or_assign(*socket, Held{pid, *fd});
        process.sockets.push_back({*fd, *socket});
        if (*socket == inode) {
            found = true;
            foundAt(process, *fd);
        }
    }
    return found;
}

bool SocketIndex::reused(int procDirectory, std::int32_t pid, Process& process, std::uint64_t inode) {
    const std::string directory = std::to_string(pid) + "/fd/";
    for (const int fd : process.newFds) {
        if (socketAt(procDirectory, directory + std::to_string(fd)) == inode) {
            file(pid, process, fd, inode);
            return true;
        }
    }
    // Indexed by position: filing replaces in place and never appends here,
    // since every fd read is already in the list.
    for (std::size_t i = 0; i < process.sockets.size(); ++i) {
        const int fd = process.sockets[i].fd;
        if (std::find(process.newFds.begin(), process.newFds.end(), fd) != process.newFds.end()) continue;
        if (socketAt(procDirectory, directory + std::to_string(fd)) == inode) {
            file(pid, process, fd, inode);
            return true;
        }
    }
    return false;
}

void SocketIndex::file(std::int32_t pid, Process& process, int fd, std::uint64_t inode) {
    const auto at = std::find_if(process.sockets.begin(), process.sockets.end(),
                                 [fd](const Socket& socket) { return socket.fd == fd; });
    if (at == process.sockets.end()) {
        process.sockets.push_back({fd, inode});
    } else {
        // The socket that was at this number is closed: it leaves the index.
        const auto held = sockets_.find(at->inode);
        if (held != sockets_.end() && held->second.pid == pid && held->second.fd == fd) sockets_.erase(held);
        at->inode = inode;
    }
    sockets_.insert_or_assign(inode, Held{pid, fd});
    foundAt(process, fd);
}

void SocketIndex::foundAt(Process& process, int fd) {
    auto& fds = process.newFds;
    const auto at = std::find(fds.begin(), fds.end(), fd);
    if (at != fds.end()) fds.erase(at);
    fds.insert(fds.begin(), fd);
    if (fds.size() > recentFds) fds.resize(recentFds);
}

void SocketIndex::forget(std::int32_t pid, Process& process) {
    for (const Socket& socket : process.sockets) {
        const auto held = sockets_.find(socket.inode);
        if (held != sockets_.end() && held->second.pid == pid) sockets_.erase(held);
    }
    process.sockets.clear();
}


std::string SocketIndex::whyOtherUsersAreHidden() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return std::string("its capabilities cannot be read: ") + std::strerror(errno);
    const auto effective = [&](int capability) {
        return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
    };
    std::vector<std::string> missing;
    if (!effective(CAP_DAC_READ_SEARCH) && !effective(CAP_DAC_OVERRIDE)) missing.emplace_back("CAP_DAC_READ_SEARCH");
    if (!effective(CAP_SYS_PTRACE)) missing.emplace_back("CAP_SYS_PTRACE");
    if (missing.empty()) return {};
    std::string text = "it lacks ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? " and " : "") + missing[i];
    return text;
}

} // namespace tervanquil::netfilter
