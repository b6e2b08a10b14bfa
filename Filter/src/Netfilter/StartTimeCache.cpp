#include "Filter/Netfilter/StartTimeCache.hpp"

#include "Filter/AuditToken.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace tervanquil::netfilter {
namespace {

// Through the system call: glibc 2.36's <sys/pidfd.h> lacks C linkage for
// C++ callers.
int openPidfd(std::int32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool exited(int pidfd) {
    pollfd watch{pidfd, POLLIN, 0};
    return ::poll(&watch, 1, 0) != 0;
}

} // namespace

StartTimeCache::StartTimeCache(std::size_t capacity) : capacity_(capacity) {}

StartTimeCache::~StartTimeCache() {
    for (const auto& [pid, entry] : entries_) ::close(entry.pidfd);
}

std::size_t StartTimeCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<std::uint32_t> StartTimeCache::startTime(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(pid); found != entries_.end()) {
        if (!exited(found->second.pidfd)) {
            found->second.used = ++uses_;
            return found->second.startTime;
        }
        ::close(found->second.pidfd);
        entries_.erase(found);
    }

    // The pidfd first: a process still alive after its stat was read is the
    // one the pidfd holds, so the time belongs to it.
    const int pidfd = capacity_ > 0 ? openPidfd(pid) : -1;
    const auto started = processStartTime(pid);
    if (pidfd < 0) return started;
    if (!started || exited(pidfd)) {
        ::close(pidfd);
        return started;
    }
    if (entries_.size() >= capacity_) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.used < b.second.used;
        });
        ::close(oldest->second.pidfd);
        entries_.erase(oldest);
    }
    entries_.emplace(pid, Entry{pidfd, *started, ++uses_});
    return started;
}

} // namespace tervanquil::netfilter
