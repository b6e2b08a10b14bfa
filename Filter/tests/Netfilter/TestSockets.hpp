#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tervanquil::netfilter::testing {

// Socket helpers of the tests that send traffic inside their namespaces.

struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

inline sockaddr_storage socketAddress(int family, const char* text, std::uint16_t port) {
    sockaddr_storage result{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&result);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, text, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&result);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return result;
}

inline socklen_t sizeOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

inline std::uint16_t localPort(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
}

inline bool waitFor(int fd, short events, int milliseconds) {
    pollfd ready{fd, events, 0};
    return ::poll(&ready, 1, milliseconds) > 0;
}

// Puts a segment routing header (type 4) of `segments` segments on an IPv6
// socket, each of them `destination`, none left to visit: the packets still
// go straight to the destination, behind 8 + 16 * segments bytes of
// header. Any user may set one, up to 127 segments (2,040 bytes).
inline bool setRoutingHeader(int fd, const char* destination, int segments) {
    std::vector<std::uint8_t> header(8 + 16 * static_cast<std::size_t>(segments), 0);
    header[1] = static_cast<std::uint8_t>(2 * segments); // 8-byte units after the first
    header[2] = 4;                                       // segment routing
    header[4] = static_cast<std::uint8_t>(segments - 1); // the first segment; none left
    for (int i = 0; i < segments; ++i) inet_pton(AF_INET6, destination, header.data() + 8 + 16 * i);
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RTHDR, header.data(), static_cast<socklen_t>(header.size())) == 0;
}

} // namespace tervanquil::netfilter::testing
