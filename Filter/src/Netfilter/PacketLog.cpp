/*
 * Subscribes to one nflog group over netlink and turns each packet copy the kernel logs into a
 * LoggedPacket. The constructor opens a non-blocking reader socket, then binds the group and sets
 * its copy mode in two acknowledged requests, closing the socket if either fails. receive() drains
 * whatever is queued, parses each packet message and calls the handler. The destructor unbinds the
 * group without waiting for an answer.
 */
#include "Filter/Netfilter/PacketLog.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>

#include <cerrno>

namespace tervanquil::netfilter {

namespace {

// The message type puts the subsystem in the high byte and the command in the low byte; res_id
// carries the group in network byte order. Callers supply 256 bytes, enough for one command or the
// mode attributes.
nlmsghdr* configMessage(char* buffer, std::uint16_t group) {
    nlmsghdr* header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = AF_UNSPEC;
    family->version = NFNETLINK_V0;
    family->res_id = htons(group);
    return header;
}

} // namespace

// Delegates with default Options.
PacketLog::PacketLog(std::uint16_t group) : PacketLog(group, Options{}) {}

PacketLog::PacketLog(std::uint16_t group, Options options) : group_(group) {
    // One message may carry a whole 64 KiB packet plus its attributes.
    buffer_ = ReceiveBuffer(256 * 1024);
    socket_ = netlink::open("The packet copy channel cannot be opened", true);
    if (options.tellOverflows) {
        // The kernel then says when it had to drop a copy (ENOBUFS on the
        // next read).
        int zero = 0;
        mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &zero, sizeof zero);
    }
    // A throwing constructor runs no destructor, so the socket is closed here before rethrowing.
    try {
        configure(options);
    } catch (...) {
        mnl_socket_close(socket_);
        throw;
    }
}

PacketLog::~PacketLog() {
    if (socket_ == nullptr) return;
    char message[256];
    nlmsghdr* header = configMessage(message, group_);
    nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_UNBIND};
    mnl_attr_put(header, NFULA_CFG_CMD, sizeof command, &command);
    // The unbind is not acknowledged and its result is ignored, so the destructor cannot throw.
    mnl_socket_sendto(socket_, header, header->nlmsg_len);
    mnl_socket_close(socket_);
}

int PacketLog::fd() const { return mnl_socket_get_fd(socket_); }

void PacketLog::configure(const Options& options) {
    char message[256];
    nlmsghdr* header = configMessage(message, group_);
    nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_BIND};
    mnl_attr_put(header, NFULA_CFG_CMD, sizeof command, &command);
    send(header);

    // The second message is rebuilt in the same buffer once the bind has been acknowledged.
    header = configMessage(message, group_);
    nfulnl_msg_config_mode mode{};
    // Every numeric attribute goes in network byte order.
    mode.copy_range = htonl(options.copyRange);
    mode.copy_mode = NFULNL_COPY_PACKET;
    mnl_attr_put(header, NFULA_CFG_MODE, sizeof mode, &mode);
    mnl_attr_put_u32(header, NFULA_CFG_QTHRESH, htonl(options.batch));
    mnl_attr_put_u32(header, NFULA_CFG_TIMEOUT, htonl(options.flushTimeout));
    send(header);
}

void PacketLog::send(nlmsghdr* header) {
    // The pre-increment gives each request a fresh sequence number, starting at 1. No handler is
    // passed, so packet copies arriving during configuration are discarded.
    const int error = netlink::request(socket_, header, ++sequence_, buffer_, 2000);
    if (error == ETIMEDOUT)
        throw NetfilterError("The packet copy channel cannot be configured: the kernel did not answer");
    if (error != 0)
        throw NetfilterError(systemMessage("The packet copy group " + std::to_string(group_) + " cannot be bound", error));
}

std::size_t PacketLog::receive(const Handler& handler) {
    std::size_t handled = 0;
    netlink::drain(socket_, buffer_, &overflows_, [&](const nlmsghdr* message) {
        // Anything but a packet message, such as a late acknowledgement, is ignored.
        if (message->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return;
        const nlattr* attributes[NFULA_MAX + 1] = {};
        const auto collect = [](const nlattr* attribute, void* data) {
            const auto type = mnl_attr_get_type(attribute);
            // Attribute types above NFULA_MAX are ignored, and a repeated type keeps its last
            // occurrence.
            if (type <= NFULA_MAX) static_cast<const nlattr**>(data)[type] = attribute;
            return MNL_CB_OK;
        };
        if (mnl_attr_parse(message, sizeof(nfgenmsg), collect, attributes) < 0) return;
        if (attributes[NFULA_PACKET_HDR] == nullptr || attributes[NFULA_PAYLOAD] == nullptr) return;
        const auto* header =
            static_cast<const nfulnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFULA_PACKET_HDR]));
        LoggedPacket packet;
        // Only copies from the local input hook count as inbound; every other hook counts as
        // outbound.
        packet.outbound = header->hook != NF_INET_LOCAL_IN;
        auto flow = parsePacket(netlink::payloadOf(attributes[NFULA_PAYLOAD]), &packet.payload, &packet.tcp);
        // Copies whose transport header cannot be read are dropped and not counted.
        if (!flow) return;
        if (!packet.outbound) {
            std::swap(flow->local, flow->remote);
            std::swap(flow->localPort, flow->remotePort);
        }
        packet.flow = *flow;
        if (attributes[NFULA_UID] != nullptr) packet.uid = ntohl(mnl_attr_get_u32(attributes[NFULA_UID]));
        // The kernel sends the prefix with its terminating zero.
        if (const nlattr* prefix = attributes[NFULA_PREFIX]; prefix != nullptr) {
            const std::string_view text(static_cast<const char*>(mnl_attr_get_payload(prefix)),
                                        mnl_attr_get_payload_len(prefix));
            // Only the text before the first zero is compared; a prefix without a zero is compared
            // whole.
            packet.opens = text.substr(0, text.find('\0')) == LoggedPacket::openingPrefix;
        }
        ++handled;
        handler(packet);
    });
    return handled;
}

} // namespace tervanquil::netfilter
