#pragma once

#include <asio/any_io_executor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace tervanquil {

// Watches processes for their exit, for the rules that last until an
// application quits. One watch per process id: watching a process again
// replaces its watch, and its exit is reported once.
//
// A watch holds a pidfd, which names the process itself rather than its
// number, so a process that ends and whose number is taken by another is
// still seen to end.
class ExitWatcher {
public:
    // `onExit` gets the process id once the process has exited. It runs on
    // the executor's threads, or at once on the caller's thread when the
    // process has already gone; it must not block (it starts a task).
    ExitWatcher(asio::any_io_executor executor, std::function<void(pid_t)> onExit);
    // Pending watches end without calling back.
    ~ExitWatcher();
    ExitWatcher(const ExitWatcher&) = delete;
    ExitWatcher& operator=(const ExitWatcher&) = delete;

    // When the process cannot be watched (it has already exited, or the
    // system refuses a pidfd), it is reported as exited at once: a rule that
    // lasts until its application quits must never outlive it.
    void watch(pid_t pid);

    // Processes watched right now.
    std::size_t count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tervanquil
