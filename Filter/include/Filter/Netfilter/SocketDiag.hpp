#pragma once

#include "Filter/Netfilter/FlowTuple.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

struct mnl_socket;

namespace tervanquil::netfilter {

struct SocketInfo {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0; // the socket's owner
    std::uint64_t cookie = 0;

    bool operator==(const SocketInfo&) const = default;
};

// The socket behind a flow, found with one exact NETLINK_SOCK_DIAG request
// rather than a dump of every socket, sent through the netlink layer the
// other netfilter parts use. Works in the network namespace of the thread
// that creates it.
class SocketDiag {
public:
    // Throws NetfilterError when the netlink socket cannot be opened.
    SocketDiag();
    ~SocketDiag();
    SocketDiag(const SocketDiag&) = delete;
    SocketDiag& operator=(const SocketDiag&) = delete;

    // Nothing when no socket matches (closed already, or another protocol),
    // or when the kernel could not be asked (`failed` set, where given).
    // Safe to call from several threads; they take turns.
    std::optional<SocketInfo> lookup(const FlowTuple& flow, bool* failed = nullptr);

private:
    std::mutex lock_;
    mnl_socket* socket_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::unique_ptr<char[]> buffer_;
};

} // namespace tervanquil::netfilter
