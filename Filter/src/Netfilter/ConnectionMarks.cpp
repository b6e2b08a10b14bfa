#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <poll.h>
#include <sys/socket.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <algorithm>
#include <cerrno>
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

namespace {

// Puts at `place` the request that sets `bits` of `ct`'s mark to `value`;
// nothing when it cannot be built.
nlmsghdr* putChange(char* place, const FlowTuple& flow, nf_conntrack* ct, std::uint32_t value, std::uint32_t bits,
                    bool create) {
    nfct_set_attr_u32(ct, ATTR_MARK, value);
    nlmsghdr* header = mnl_nlmsg_put_header(place);
    // Without NLM_F_CREATE this only changes a connection that exists; with
    // it, a connection that exists is changed all the same.
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    header->nlmsg_flags = NLM_F_REQUEST | (create ? NLM_F_CREATE : 0);
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = static_cast<std::uint8_t>(flow.family);
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    if (nfct_nlmsg_build(header, ct) < 0) return nullptr;
    // The kernel keeps the mark's bits outside the mask: new = (old & ~mask) ^ value.
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(bits));
    return header;
}

} // namespace

bool ConnectionMarks::change(const FlowTuple& flow, nf_conntrack* ct, std::uint32_t value, std::uint32_t bits,
                             bool create) {
    nlmsghdr* header = putChange(buffer_.data(), flow, ct, value, bits, create);
    return header && netlink::request(socket_, header, ++sequence_, buffer_, 1000) == 0;
}

namespace {

// The original direction of a listed connection, for TCP and UDP over IP.
std::optional<FlowTuple> originalOf(const nf_conntrack* ct) {
    FlowTuple flow;
    flow.family = nfct_get_attr_u8(ct, ATTR_L3PROTO);
    flow.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) return std::nullopt;
    if (flow.family == AF_INET) {
        const std::uint32_t local = nfct_get_attr_u32(ct, ATTR_IPV4_SRC), remote = nfct_get_attr_u32(ct, ATTR_IPV4_DST);
        std::memcpy(flow.local.data(), &local, 4);
        std::memcpy(flow.remote.data(), &remote, 4);
    } else if (flow.family == AF_INET6) {
        std::memcpy(flow.local.data(), nfct_get_attr(ct, ATTR_IPV6_SRC), 16);
        std::memcpy(flow.remote.data(), nfct_get_attr(ct, ATTR_IPV6_DST), 16);
    } else {
        return std::nullopt;
    }
    flow.localPort = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_SRC));
    flow.remotePort = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_DST));
    return flow;
}

} // namespace

namespace {

// At most this many listed connections are kept at once: the rest of the
// list waits in the kernel while they are changed.
constexpr std::size_t part = 4096;

} // namespace

std::optional<std::size_t> ConnectionMarks::clearEverywhere(std::uint32_t bits, std::uint32_t listedBy) {
    std::size_t cleared = 0;
    // The kernel lists only the connections that have the bit asked for (it
    // matches the mark as it walks its table, and sends nothing of the
    // others), so a start beside a large table of connections waits only
    // for those that carry the bits and for a walk of the table per bit:
    // the machine's whole table, every namespace's, however few this one
    // tracks. It matches a masked mark exactly: one list for each bit, each
    // connection listed cleared of all of `bits`.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((listedBy & bit) == 0) continue;
        const auto listed = clearListed(bit, bits);
        if (!listed) return std::nullopt;
        cleared += *listed;
    }
    return cleared;
}

std::optional<std::size_t> ConnectionMarks::clearListed(std::uint32_t listedBy, std::uint32_t bits) {
    std::size_t cleared = 0;
    // This socket carries the list, one conversation at a time: a part
    // listed is changed through another as the list goes on, so that the
    // kernel walks its table once however many it lists.
    std::unique_ptr<ConnectionMarks> changer;
    std::vector<FlowTuple> listed;
    nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++sequence_;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = AF_UNSPEC; // every family
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    mnl_attr_put_u32(header, CTA_MARK, htonl(listedBy));
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(listedBy));
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return std::nullopt;
    const std::uint32_t asked = sequence_;
    bool done = false, failed = false;
    while (!done) {
        const ssize_t received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(reply, remaining);
             reply = mnl_nlmsg_next(reply, &remaining)) {
            if (reply->nlmsg_seq != asked) continue;
            if (reply->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (reply->nlmsg_type == NLMSG_ERROR) {
                done = failed = true;
            } else {
                Connection ct(nfct_new(), &nfct_destroy);
                if (!ct || nfct_nlmsg_parse(reply, ct.get()) < 0) continue;
                // Checked here too: a kernel that ignored the match
                // lists every connection.
                if ((nfct_get_attr_u32(ct.get(), ATTR_MARK) & listedBy) == 0) continue;
                if (const auto flow = originalOf(ct.get())) listed.push_back(*flow);
            }
        }
        if (listed.size() >= part && !done) {
            if (!changer) changer = std::make_unique<ConnectionMarks>();
            cleared += changer->clearAll(listed, bits);
            listed.clear();
        }
    }
    if (failed) return std::nullopt;
    return cleared + clearAll(listed, bits);
}

std::size_t ConnectionMarks::clearAll(std::span<const FlowTuple> flows, std::uint32_t bits) {
    // Many changes go in one send and their acknowledgements come back
    // together: a round trip for each made a start wait some 40 us for
    // every connection it changed. A refusal's acknowledgement carries no
    // copy of the request, so a batch's fit in the socket's buffer.
    int one = 1;
    mnl_socket_setsockopt(socket_, NETLINK_CAP_ACK, &one, sizeof one);
    constexpr std::size_t room = 512; // the most one change's request takes
    constexpr std::size_t perSend = 256;
    std::vector<char> batch(perSend * room);
    std::size_t cleared = 0;
    for (std::size_t from = 0; from < flows.size(); from += perSend) {
        const std::size_t count = std::min(perSend, flows.size() - from);
        std::size_t used = 0, built = 0;
        const std::uint32_t first = sequence_ + 1;
        for (std::size_t i = 0; i < count; ++i) {
            const FlowTuple& flow = flows[from + i];
            auto connection = connectionOf(flow, false);
            nlmsghdr* header =
                connection ? putChange(batch.data() + used, flow, connection.get(), 0, bits, false) : nullptr;
            // Its number is taken all the same, so the answers count as many.
            ++sequence_;
            if (!header) continue;
            header->nlmsg_flags |= NLM_F_ACK;
            header->nlmsg_seq = sequence_;
            used += NLMSG_ALIGN(header->nlmsg_len);
            ++built;
        }
        if (built == 0) continue;
        if (mnl_socket_sendto(socket_, batch.data(), used) < 0) continue;
        cleared += acknowledged(first, sequence_, built);
    }
    return cleared;
}

std::size_t ConnectionMarks::acknowledged(std::uint32_t first, std::uint32_t last, std::size_t expected) {
    std::size_t accepted = 0, answered = 0;
    const std::uint32_t numbers = last - first + 1;
    const int fd = mnl_socket_get_fd(socket_);
    while (answered < expected) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, answered == 0 ? 1000 : 100) <= 0) break;
        const ssize_t received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(reply, remaining);
             reply = mnl_nlmsg_next(reply, &remaining)) {
            if (reply->nlmsg_type != NLMSG_ERROR || reply->nlmsg_seq - first >= numbers) continue;
            ++answered;
            if (static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply))->error == 0) ++accepted;
        }
    }
    return accepted;
}

bool ConnectionMarks::clear(const FlowTuple& flow, std::uint32_t bits) {
    auto connection = connectionOf(flow, false);
    return connection && change(flow, connection.get(), 0, bits, false);
}

bool ConnectionMarks::liberal(const FlowTuple& flow) {
    if (flow.protocol != IPPROTO_TCP) return false;
    auto connection = connectionOf(flow, false);
    if (!connection) return false;
    nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = static_cast<std::uint8_t>(flow.family);
    family->version = NFNETLINK_V0;
    family->res_id = 0;
    if (nfct_nlmsg_build(header, connection.get()) < 0) return false;
    // Both directions: the tracker takes a segment its sender's side or its
    // receiver's calls liberal.
    const nf_ct_tcp_flags flags{IP_CT_TCP_FLAG_BE_LIBERAL, IP_CT_TCP_FLAG_BE_LIBERAL};
    nlattr* protocol = mnl_attr_nest_start(header, CTA_PROTOINFO);
    nlattr* tcp = mnl_attr_nest_start(header, CTA_PROTOINFO_TCP);
    mnl_attr_put(header, CTA_PROTOINFO_TCP_FLAGS_ORIGINAL, sizeof flags, &flags);
    mnl_attr_put(header, CTA_PROTOINFO_TCP_FLAGS_REPLY, sizeof flags, &flags);
    mnl_attr_nest_end(header, tcp);
    mnl_attr_nest_end(header, protocol);
    return netlink::request(socket_, header, ++sequence_, buffer_, 1000) == 0;
}

bool ConnectionMarks::set(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits) {
    auto connection = connectionOf(flow, false);
    return connection && change(flow, connection.get(), value, bits, false);
}

bool ConnectionMarks::remember(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits,
                               std::uint32_t seconds) {
    auto connection = connectionOf(flow, true);
    if (!connection) return false;
    nfct_set_attr_u32(connection.get(), ATTR_TIMEOUT, seconds);
    return change(flow, connection.get(), value, bits, true);
}

} // namespace tervanquil::netfilter
