#pragma once

#include "../tests/Netfilter/NamespaceFixture.hpp"
#include "../tests/Netfilter/TestSockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace tervanquil::netfilter::testing {

// One TCP connect() from the calling thread's namespace to the server side of
// a NamespacePair, over IPv4 or IPv6 (`family`); its time in microseconds, or
// a negative number when it failed.
inline double timedConnect(std::uint16_t port, int family = AF_INET) {
    const auto target = socketAddress(family, family == AF_INET ? NamespacePair::serverAddress4
                                                                : NamespacePair::serverAddress6, port);
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A reset instead of a FIN: no TIME_WAIT piles up over the run.
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    const auto start = std::chrono::steady_clock::now();
    const int result = ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeOf(family));
    const auto end = std::chrono::steady_clock::now();
    ::close(client);
    return result == 0 ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
}

} // namespace tervanquil::netfilter::testing
