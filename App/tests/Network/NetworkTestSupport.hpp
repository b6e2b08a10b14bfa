#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tervanquil::testing {

// Runs `work` to its end on a loop of its own and hands back its result.
template <typename T>
T wait(asio::awaitable<T> work) {
    asio::io_context context;
    std::optional<T> result;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(value);
    });
    context.run();
    return std::move(*result);
}

// Runs `work` (returning a text) in a child process in a network namespace of
// its own with only the loopback interface up, and hands back its text, or
// what failed before it could run.
template <class Work>
std::string inOwnNetworkNamespace(Work work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string found;
        if (::unshare(CLONE_NEWNET) != 0) {
            found = "unshare failed";
        } else {
            const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            found = ::ioctl(control, SIOCSIFFLAGS, &request) == 0 ? work() : "loopback not up";
            ::close(control);
        }
        [[maybe_unused]] const auto written = ::write(pipeEnds[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string found;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) found.append(buffer, count);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return found;
}

} // namespace tervanquil::testing
