#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tervanquil::netfilter {

// A packet's flow as this machine's socket sees it.
struct FlowTuple {
    int family = 0;            // AF_INET or AF_INET6
    std::uint8_t protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    std::array<std::uint8_t, 16> local{};  // network order; the first 4 bytes for IPv4
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0; // host order
    std::uint16_t remotePort = 0;

    bool operator==(const FlowTuple&) const = default;
    auto operator<=>(const FlowTuple&) const = default;
};

struct SocketInfo {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0; // the socket's owner
    std::uint64_t cookie = 0;

    bool operator==(const SocketInfo&) const = default;
};

// The socket behind a flow, found with one exact NETLINK_SOCK_DIAG request
// rather than a dump of every socket. Works in the network namespace of the
// thread that creates it.
class SocketDiag {
public:
    // Throws NetfilterError when the netlink socket cannot be opened.
    SocketDiag();
    ~SocketDiag();
    SocketDiag(const SocketDiag&) = delete;
    SocketDiag& operator=(const SocketDiag&) = delete;

    // Nothing when no socket matches (closed already, or another protocol).
    // Safe to call from several threads; they take turns.
    std::optional<SocketInfo> lookup(const FlowTuple& flow);

private:
    std::mutex lock_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

} // namespace tervanquil::netfilter
