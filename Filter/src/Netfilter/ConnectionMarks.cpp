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
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = static_cast<std::uint8_t>(flow.family);
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    if (nfct_nlmsg_build(header, ct) < 0) return false;
    // The kernel keeps the mark's bits outside the mask: new = (old & ~mask) ^ 0.
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(bits));
    return netlink::request(socket_, header, ++sequence_, buffer_, 1000) == 0;
}

} // namespace tervanquil::netfilter
