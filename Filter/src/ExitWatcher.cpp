#include "Filter/ExitWatcher.hpp"

#include <OrvCore/Locked.hpp>

#include <asio/posix/stream_descriptor.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <map>

namespace tervanquil {
namespace {

// Through the system call: glibc 2.36's <sys/pidfd.h> lacks C linkage for
// C++ callers.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

struct ExitWatcher::State {
    struct Watch {
        std::shared_ptr<asio::posix::stream_descriptor> descriptor;
        std::uint64_t serial = 0;
    };

    State(asio::any_io_executor executor_, std::function<void(pid_t)> onExit_)
        : executor(std::move(executor_)), onExit(std::move(onExit_)) {}

    const asio::any_io_executor executor;
    const std::function<void(pid_t)> onExit;
    // Every descriptor is touched only under this lock, so a replacement on
    // one thread and an exit on another never use it at the same time.
    orv::Locked<std::map<pid_t, Watch>> watches{{}};
    std::uint64_t nextSerial = 0; // under the watches lock
};

ExitWatcher::ExitWatcher(asio::any_io_executor executor, std::function<void(pid_t)> onExit)
    : state_(std::make_shared<State>(std::move(executor), std::move(onExit))) {}

ExitWatcher::~ExitWatcher() {
    state_->watches.withLock([](auto& watches) {
        for (auto& [pid, watch] : watches) {
            std::error_code ignored;
            watch.descriptor->close(ignored);
        }
        watches.clear();
    });
}

void ExitWatcher::watch(pid_t pid) {
    int fd = pid > 0 ? openPidfd(pid) : -1;
    if (fd < 0) {
        state_->onExit(pid);
        return;
    }

    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(state_->executor, fd);
    std::weak_ptr<State> weak = state_;
    state_->watches.withLock([&](auto& watches) {
        std::uint64_t serial = ++state_->nextSerial;
        if (auto old = watches.find(pid); old != watches.end()) {
            std::error_code ignored;
            old->second.descriptor->close(ignored);
        }
        watches[pid] = State::Watch{descriptor, serial};
        // A pidfd becomes readable when its process has exited.
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [weak, descriptor, pid, serial](
                                                                              const std::error_code& error) {
            if (error == asio::error::operation_aborted) return; // replaced or shut down
            auto state = weak.lock();
            if (!state) return;
            state->onExit(pid);
            state->watches.withLock([&](auto& watches) {
                auto it = watches.find(pid);
                // Only this watch's own entry: a later watch of the same
                // number stays.
                if (it == watches.end() || it->second.serial != serial) return;
                std::error_code ignored;
                it->second.descriptor->close(ignored);
                watches.erase(it);
            });
        });
    });
}

std::size_t ExitWatcher::count() const {
    return state_->watches.withLock([](auto& watches) { return watches.size(); });
}

} // namespace tervanquil
