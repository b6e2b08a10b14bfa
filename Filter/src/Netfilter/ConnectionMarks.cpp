#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cstring>
#include <memory>

namespace tervanquil::netfilter {

ConnectionMarks::ConnectionMarks() : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    socket_ = netlink::open("The connection tracker cannot be opened", false);
}

ConnectionMarks::~ConnectionMarks() {
    if (socket_) mnl_socket_close(socket_);
}

namespace {

using Connection = std::unique_ptr<nf_conntrack, decltype(&nfct_destroy)>;

// The connection whose original direction is `flow`; with `reply`, the
// answer's direction too, which the kernel needs to make a new one.
Connection connectionOf(const FlowTuple& flow, bool reply) {
    Connection connection(nfct_new(), &nfct_destroy);
    if (!connection) return connection;
    nf_conntrack* ct = connection.get();
    nfct_set_attr_u8(ct, ATTR_L3PROTO, static_cast<std::uint8_t>(flow.family));
    if (flow.family == AF_INET) {
        std::uint32_t local = 0, remote = 0;
        std::memcpy(&local, flow.local.data(), 4);
        std::memcpy(&remote, flow.remote.data(), 4);
        nfct_set_attr_u32(ct, ATTR_IPV4_SRC, local);
        nfct_set_attr_u32(ct, ATTR_IPV4_DST, remote);
        if (reply) {
            nfct_set_attr_u32(ct, ATTR_REPL_IPV4_SRC, remote);
            nfct_set_attr_u32(ct, ATTR_REPL_IPV4_DST, local);
        }
    } else {
        nfct_set_attr(ct, ATTR_IPV6_SRC, flow.local.data());
        nfct_set_attr(ct, ATTR_IPV6_DST, flow.remote.data());
        if (reply) {
            nfct_set_attr(ct, ATTR_REPL_IPV6_SRC, flow.remote.data());
            nfct_set_attr(ct, ATTR_REPL_IPV6_DST, flow.local.data());
        }
    }
    nfct_set_attr_u8(ct, ATTR_L4PROTO, flow.protocol);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(flow.localPort));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(flow.remotePort));
    if (reply) {
        nfct_set_attr_u8(ct, ATTR_REPL_L3PROTO, static_cast<std::uint8_t>(flow.family));
        nfct_set_attr_u8(ct, ATTR_REPL_L4PROTO, flow.protocol);
        nfct_set_attr_u16(ct, ATTR_REPL_PORT_SRC, htons(flow.remotePort));
        nfct_set_attr_u16(ct, ATTR_REPL_PORT_DST, htons(flow.localPort));
    }
    return connection;
}

} // namespace

bool ConnectionMarks::change(const FlowTuple& flow, nf_conntrack* ct, std::uint32_t value, std::uint32_t bits,
                             bool create) {
    nfct_set_attr_u32(ct, ATTR_MARK, value);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
    // Without NLM_F_CREATE this only changes a connection that exists; with
    // it, a connection that exists is changed all the same.
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    header->nlmsg_flags = NLM_F_REQUEST | (create ? NLM_F_CREATE : 0);
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = static_cast<std::uint8_t>(flow.family);
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    if (nfct_nlmsg_build(header, ct) < 0) return false;
    // The kernel keeps the mark's bits outside the mask: new = (old & ~mask) ^ value.
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(bits));
    return netlink::request(socket_, header, ++sequence_, buffer_, 1000) == 0;
}

bool ConnectionMarks::clear(const FlowTuple& flow, std::uint32_t bits) {
    auto connection = connectionOf(flow, false);
    return connection && change(flow, connection.get(), 0, bits, false);
}

bool ConnectionMarks::remember(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits,
                               std::uint32_t seconds) {
    auto connection = connectionOf(flow, true);
    if (!connection) return false;
    nfct_set_attr_u32(connection.get(), ATTR_TIMEOUT, seconds);
    return change(flow, connection.get(), value, bits, true);
}

} // namespace tervanquil::netfilter
