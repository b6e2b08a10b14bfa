#include "Filter/Netfilter/SocketDiag.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tervanquil::netfilter {
namespace {

constexpr std::size_t bufferSize = 8192;

// A kernel that never answers must not hold a flow for ever.
constexpr int answerMilliseconds = 1000;

} // namespace

SocketDiag::SocketDiag()
    : socket_(netlink::open("The socket lookup could not be opened", false, NETLINK_SOCK_DIAG)),
      buffer_(new char[bufferSize]) {}

SocketDiag::~SocketDiag() {
    if (socket_) mnl_socket_close(socket_);
}

std::optional<SocketInfo> SocketDiag::lookup(const FlowTuple& flow, bool* failed) {
    if (failed) *failed = false;
    if (flow.family != AF_INET && flow.family != AF_INET6) return std::nullopt;
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP && flow.protocol != IPPROTO_UDPLITE)
        return std::nullopt;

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
    // TCP looks the pair up from the socket's side; UDP (and UDP-Lite) looks
    // it up as an arriving packet would, so source and destination trade
    // places.
    const bool asArriving = flow.protocol != IPPROTO_TCP;
    const auto& source = asArriving ? flow.remote : flow.local;
    const auto& destination = asArriving ? flow.local : flow.remote;
    std::memcpy(message.request.id.idiag_src, source.data(), addressSize);
    std::memcpy(message.request.id.idiag_dst, destination.data(), addressSize);
    message.request.id.idiag_sport = htons(asArriving ? flow.remotePort : flow.localPort);
    message.request.id.idiag_dport = htons(asArriving ? flow.localPort : flow.remotePort);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    std::lock_guard guard(lock_);
    const std::uint32_t sequence = ++sequence_;
    std::optional<SocketInfo> info;
    const int error = netlink::query(
        socket_, &message.header, sequence, std::span(buffer_.get(), bufferSize), answerMilliseconds,
        [&](const nlmsghdr* reply) {
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            // A socket whose owner has closed it (time-wait, orphaned) has
            // no inode and no process left to attribute.
            if (found->idiag_inode == 0) return;
            info = SocketInfo{found->idiag_inode, found->idiag_uid,
                              static_cast<std::uint64_t>(found->id.idiag_cookie[0]) |
                                  (static_cast<std::uint64_t>(found->id.idiag_cookie[1]) << 32)};
        });
    // No socket matches: the kernel answers ENOENT.
    if (error != 0) {
        if (failed) *failed = error != ENOENT;
        return std::nullopt;
    }
    return info;
}

} // namespace tervanquil::netfilter
