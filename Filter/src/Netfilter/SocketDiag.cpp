#include "Filter/Netfilter/SocketDiag.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tervanquil::netfilter {

SocketDiag::SocketDiag() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) throw NetfilterError(systemMessage("The socket lookup could not be opened", errno));
    // A kernel that never answers must not hold a flow for ever.
    timeval timeout{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

SocketDiag::~SocketDiag() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<SocketInfo> SocketDiag::lookup(const FlowTuple& flow) {
    if (flow.family != AF_INET && flow.family != AF_INET6) return std::nullopt;
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(flow.family);
    message.request.sdiag_protocol = flow.protocol;
    message.request.idiag_states = ~0u;
    const std::size_t addressSize = flow.family == AF_INET ? 4 : 16;
    // TCP looks the pair up from the socket's side; UDP looks it up as an
    // arriving packet would, so source and destination trade places.
    const bool asArriving = flow.protocol == IPPROTO_UDP;
    const auto& source = asArriving ? flow.remote : flow.local;
    const auto& destination = asArriving ? flow.local : flow.remote;
    std::memcpy(message.request.id.idiag_src, source.data(), addressSize);
    std::memcpy(message.request.id.idiag_dst, destination.data(), addressSize);
    message.request.id.idiag_sport = htons(asArriving ? flow.remotePort : flow.localPort);
    message.request.id.idiag_dport = htons(asArriving ? flow.localPort : flow.remotePort);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    std::lock_guard guard(lock_);
    message.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        int length = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
             reply = NLMSG_NEXT(reply, length)) {
            // Answers to an earlier request that timed out are skipped.
            if (reply->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (reply->nlmsg_type == NLMSG_ERROR || reply->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            // A socket whose owner has closed it (time-wait, orphaned) has
            // no inode and no process left to attribute.
            if (found->idiag_inode == 0) return std::nullopt;
            SocketInfo info;
            info.inode = found->idiag_inode;
            info.uid = found->idiag_uid;
            info.cookie = static_cast<std::uint64_t>(found->id.idiag_cookie[0]) |
                          (static_cast<std::uint64_t>(found->id.idiag_cookie[1]) << 32);
            return info;
        }
    }
}

} // namespace tervanquil::netfilter
