#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <poll.h>
#include <sys/socket.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tervanquil::netfilter {

ConnectionMarks::ConnectionMarks() : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket_ == nullptr) throw NetfilterError(systemMessage("The connection tracker cannot be opened", errno));
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(socket_);
        throw NetfilterError(systemMessage("The connection tracker cannot be opened", error));
    }
}

ConnectionMarks::~ConnectionMarks() {
    if (socket_) mnl_socket_close(socket_);
}

bool ConnectionMarks::clear(const FlowTuple& flow, std::uint32_t bits) {
    std::unique_ptr<nf_conntrack, decltype(&nfct_destroy)> connection(nfct_new(), &nfct_destroy);
    if (!connection) return false;
    nf_conntrack* ct = connection.get();
    nfct_set_attr_u8(ct, ATTR_L3PROTO, static_cast<std::uint8_t>(flow.family));
    if (flow.family == AF_INET) {
        std::uint32_t address = 0;
        std::memcpy(&address, flow.local.data(), 4);
        nfct_set_attr_u32(ct, ATTR_IPV4_SRC, address);
        std::memcpy(&address, flow.remote.data(), 4);
        nfct_set_attr_u32(ct, ATTR_IPV4_DST, address);
    } else {
        nfct_set_attr(ct, ATTR_IPV6_SRC, flow.local.data());
        nfct_set_attr(ct, ATTR_IPV6_DST, flow.remote.data());
    }
    nfct_set_attr_u8(ct, ATTR_L4PROTO, flow.protocol);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(flow.localPort));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(flow.remotePort));
    nfct_set_attr_u32(ct, ATTR_MARK, 0);

    nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
    // Without NLM_F_CREATE this only changes a connection that exists.
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = ++sequence_;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = static_cast<std::uint8_t>(flow.family);
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    if (nfct_nlmsg_build(header, ct) < 0) return false;
    // The kernel keeps the mark's bits outside the mask: new = (old & ~mask) ^ 0.
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(bits));
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return false;

    for (;;) {
        pollfd ready{mnl_socket_get_fd(socket_), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) return false;
        const ssize_t received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(reply, remaining);
             reply = mnl_nlmsg_next(reply, &remaining)) {
            if (reply->nlmsg_type != NLMSG_ERROR || reply->nlmsg_seq != sequence_) continue;
            return static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply))->error == 0;
        }
    }
}

} // namespace tervanquil::netfilter
