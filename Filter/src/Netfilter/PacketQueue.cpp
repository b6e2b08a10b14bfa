#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tervanquil::netfilter {

namespace {

std::uint16_t readPort(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// Room enough for one verdict message, and the most a batch's verdicts take
// before they go out anyway.
constexpr std::size_t verdictRoom = 256;
constexpr std::size_t batchVerdictBytes = 64 * verdictRoom;

// A verdict message at `message` (verdictRoom bytes).
nlmsghdr* putVerdict(char* message, std::uint16_t queue, std::uint32_t id, PacketVerdict verdict,
                     std::uint32_t packetMark, unsigned dnsSlot) {
    nlmsghdr* header = nfq_nlmsg_put(message, NFQNL_MSG_VERDICT, queue);
    if (verdict == PacketVerdict::drop) {
        nfq_nlmsg_verdict_put(header, static_cast<int>(id), NF_DROP);
    } else {
        // NF_REPEAT sends the packet through the hook again, where our rules
        // read the mark. The mark sent replaces the packet's whole mark: the
        // machine's bits below our byte go back as they came; its bits of our
        // byte cannot ride along with the verdict.
        nfq_nlmsg_verdict_put(header, static_cast<int>(id), NF_REPEAT);
        std::uint32_t ours = verdict == PacketVerdict::allow          ? Mark::allow
                             : verdict == PacketVerdict::allowAndCopy ? Mark::allowAndCopy
                                                                      : Mark::deny;
        if (dnsSlot != 0 && ours != Mark::deny) ours = Mark::inDnsSlot(ours, dnsSlot);
        nfq_nlmsg_verdict_put_mark(header, (packetMark & ~Mark::packetMask) | ours);
    }
    return header;
}

} // namespace

FlowTuple QueuedPacket::asInbound() const {
    FlowTuple swapped = flow;
    std::swap(swapped.local, swapped.remote);
    std::swap(swapped.localPort, swapped.remotePort);
    return swapped;
}

namespace {

// What parsePacket() reads, and whether it reached the transport header:
// a packet cut short still names its addresses and the header where
// reading stopped.
struct Read {
    std::optional<FlowTuple> flow;
    bool whole = false;
};

Read readPacket(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>* payload, TcpSegment* tcp) {
    if (packet.empty()) return {};
    FlowTuple flow;
    std::size_t offset = 0;
    std::uint8_t protocol = 0;
    bool routed = false;
    const std::uint8_t* data = packet.data();
    std::size_t size = packet.size();
    if ((data[0] >> 4) == 4) {
        if (size < 20) return {};
        // A GSO packet's length field may be 0; then the copy is the packet.
        const std::size_t total = readPort(data + 2);
        if (total >= 20 && total < size) size = total;
        offset = static_cast<std::size_t>(data[0] & 0x0f) * 4;
        protocol = data[9];
        flow.family = AF_INET;
        flow.protocol = protocol;
        std::memcpy(flow.local.data(), data + 12, 4);
        std::memcpy(flow.remote.data(), data + 16, 4);
        // Later fragments carry no transport header.
        const std::uint16_t fragment = static_cast<std::uint16_t>(((data[6] & 0x1f) << 8) | data[7]);
        if (offset < 20 || fragment != 0) return {flow, false};
        // Options: end (0) and no-op (1) are one byte, every other one
        // gives its length; loose and strict source routes are 131 and 137.
        for (std::size_t at = 20; at < offset && at < size && data[at] != 0;) {
            if (data[at] == 1) {
                ++at;
                continue;
            }
            routed = routed || data[at] == 131 || data[at] == 137;
            if (at + 1 >= offset || at + 1 >= size || data[at + 1] < 2) break;
            at += data[at + 1];
        }
    } else if ((data[0] >> 4) == 6) {
        if (size < 40) return {};
        const std::size_t total = 40 + static_cast<std::size_t>(readPort(data + 4));
        if (total > 40 && total < size) size = total;
        flow.family = AF_INET6;
        std::memcpy(flow.local.data(), data + 8, 16);
        std::memcpy(flow.remote.data(), data + 24, 16);
        protocol = data[6];
        offset = 40;
        const auto extension = [](std::uint8_t header) {
            return header == 0 || header == 43 || header == 60 || header == 44 || header == 51;
        };
        for (int headers = 0; headers < 8 && extension(protocol); ++headers) {
            flow.protocol = protocol;
            if (offset + 8 > size) return {flow, false};
            const std::uint8_t next = data[offset];
            routed = routed || protocol == 43;
            std::size_t length = 0;
            if (protocol == 44) {
                if ((readPort(data + offset + 2) & 0xfff8) != 0) return {flow, false}; // a later fragment
                length = 8;
            } else if (protocol == 51) {
                length = (static_cast<std::size_t>(data[offset + 1]) + 2) * 4;
            } else {
                length = (static_cast<std::size_t>(data[offset + 1]) + 1) * 8;
            }
            protocol = next;
            offset += length;
        }
        // A chain longer than any socket sets, which only a raw socket sends.
        if (extension(protocol)) {
            flow.protocol = protocol;
            return {flow, false};
        }
    } else {
        return {};
    }
    flow.protocol = protocol;
    std::size_t header = 0;
    if (protocol == IPPROTO_TCP) {
        if (offset + 20 > size) return {flow, false};
        header = static_cast<std::size_t>(data[offset + 12] >> 4) * 4;
        if (header < 20) return {flow, false};
    } else if (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE) {
        if (offset + 8 > size) return {flow, false};
        header = 8;
    } else if (protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP) {
        if (offset + 4 > size) return {flow, false};
    }
    if (header > 0 || protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP) {
        flow.localPort = readPort(data + offset);
        flow.remotePort = readPort(data + offset + 2);
    } else if ((protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) && offset + 8 <= size) {
        // An echo's identifier stands for the ports: requests go out with the
        // sender's, replies come back to it. The BPF program reads the same.
        const std::uint8_t type = data[offset];
        const bool v4 = protocol == IPPROTO_ICMP;
        if (type == (v4 ? 8 : 128)) flow.localPort = readPort(data + offset + 4);
        if (type == (v4 ? 0 : 129)) flow.remotePort = readPort(data + offset + 4);
    }
    if (payload) {
        const std::size_t start = std::min(size, offset + header);
        *payload = packet.subspan(start, size - start);
    }
    if (tcp && protocol == IPPROTO_TCP) {
        const std::uint8_t* at = data + offset;
        tcp->sequence = (static_cast<std::uint32_t>(at[4]) << 24) | (static_cast<std::uint32_t>(at[5]) << 16) |
                        (static_cast<std::uint32_t>(at[6]) << 8) | at[7];
        tcp->fin = (at[13] & 0x01) != 0;
        tcp->syn = (at[13] & 0x02) != 0;
        tcp->rst = (at[13] & 0x04) != 0;
        tcp->ack = (at[13] & 0x10) != 0;
        tcp->routed = routed;
    }
    return {flow, true};
}

} // namespace

std::optional<FlowTuple> parsePacket(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>* payload,
                                     TcpSegment* tcp) {
    const Read read = readPacket(packet, payload, tcp);
    return read.whole ? read.flow : std::nullopt;
}

std::optional<FlowTuple> packetAddresses(std::span<const std::uint8_t> packet) {
    return readPacket(packet, nullptr, nullptr).flow;
}


PacketQueue::PacketQueue(std::uint16_t number) : PacketQueue(number, Options{}) {}

PacketQueue::PacketQueue(std::uint16_t number, Options options) : number_(number) {
    buffer_ = ReceiveBuffer(std::max<std::size_t>(MNL_SOCKET_BUFFER_SIZE, options.copyRange + 4096));
    socket_ = netlink::open("The packet queue cannot be opened", true);
    portId_ = mnl_socket_get_portid(socket_);
    try {
        configure(number, options);
    } catch (...) {
        mnl_socket_close(socket_);
        throw;
    }
}

PacketQueue::~PacketQueue() {
    if (socket_ == nullptr) return;
    // Unbinding drops every packet still held (stop() lets through first
    // what should pass); from then on, with no reader, the rules' bypass
    // lets new packets pass (fail open).
    char message[256];
    nlmsghdr* header = nfq_nlmsg_put(message, NFQNL_MSG_CONFIG, number_);
    nfq_nlmsg_cfg_put_cmd(header, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(socket_, header, header->nlmsg_len);
    mnl_socket_close(socket_);
}

int PacketQueue::fd() const { return mnl_socket_get_fd(socket_); }

void PacketQueue::configure(std::uint16_t number, const Options& options) {
    char message[512];
    nlmsghdr* header = nfq_nlmsg_put(message, NFQNL_MSG_CONFIG, number);
    nfq_nlmsg_cfg_put_cmd(header, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    send(header);

    header = nfq_nlmsg_put(message, NFQNL_MSG_CONFIG, number);
    nfq_nlmsg_cfg_put_params(header, NFQNL_COPY_PACKET, static_cast<int>(options.copyRange));
    nfq_nlmsg_cfg_put_qmaxlen(header, options.maximumLength);
    // The uid of the sending socket comes with each packet, and GSO packets
    // come whole rather than being split for us. Fail-open is cleared, even
    // when an earlier run left it set, unless asked for: with it, a full
    // queue or a full socket buffer lets a packet pass undecided, so one
    // process sending fast enough outruns the filter. Without it such a
    // packet is dropped, and the application sends it again. For a flow
    // queue fail-open is only for while nobody reads it (the rules' queue
    // bypass).
    const std::uint32_t flags = NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO | (options.failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
    const std::uint32_t mask = flags | NFQA_CFG_F_FAIL_OPEN;
    mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(header, NFQA_CFG_MASK, htonl(mask));
    send(header);
}

void PacketQueue::send(nlmsghdr* header) {
    const int error = netlink::request(socket_, header, ++sequence_, buffer_, 2000, [this](const nlmsghdr* reply) {
        if ((reply->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) return;
        // Rules left by an earlier run already feed the queue; these
        // packets would otherwise wait for ever.
        nlattr* attributes[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(const_cast<nlmsghdr*>(reply), attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) return;
        const auto* packet = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
        verdict(ntohl(packet->packet_id), PacketVerdict::allow,
                attributes[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])) : 0);
    });
    if (error == ETIMEDOUT) throw NetfilterError("The packet queue cannot be configured: the kernel did not answer");
    if (error != 0)
        throw NetfilterError(systemMessage("The packet queue " + std::to_string(number_) + " cannot be bound", error));
}

std::size_t PacketQueue::receive(const Handler& handler) {
    std::size_t handled = 0;
    netlink::drain(socket_, buffer_, [&](const nlmsghdr* message) { take(message, handler, handled); });
    return handled;
}

std::size_t PacketQueue::receiveInBatches(const Handler& handler, const std::function<void()>& batchRead,
                                          std::size_t most) {
    constexpr std::size_t batch = 16;
    const std::size_t size = buffer_.size();
    if (batchBuffers_.empty()) batchBuffers_ = ReceiveBuffer(batch * size);
    std::array<iovec, batch> parts;
    std::array<mmsghdr, batch> messages;
    std::size_t handled = 0;
    if (batchVerdicts_.capacity() == 0) batchVerdicts_.reserve(batchVerdictBytes);
    // A handler that throws still has its batch's verdicts sent.
    struct BatchEnd {
        PacketQueue& queue;
        ~BatchEnd() {
            queue.sendBatchVerdicts();
            queue.inBatch_ = false;
        }
    } batchEnd{*this};
    for (;;) {
        for (std::size_t i = 0; i < batch; ++i) {
            parts[i] = {batchBuffers_.data() + i * size, size};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = ::recvmmsg(fd(), messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            // ENOBUFS: messages were lost, but what came after them waits.
            if (errno == EINTR || errno == ENOBUFS) continue;
            return handled; // EAGAIN: nothing more waits
        }
        if (received == 0) return handled;
        batchRead();
        // A packet that came alone has nothing to wait with: its verdict
        // goes out as soon as it is given.
        inBatch_ = received > 1;
        for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
            // A message cut short is no packet to trust; its packet waits
            // in the kernel as one never read does.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            int remaining = static_cast<int>(messages[i].msg_len);
            for (auto* message = reinterpret_cast<const nlmsghdr*>(parts[i].iov_base); mnl_nlmsg_ok(message, remaining);
                 message = mnl_nlmsg_next(message, &remaining))
                take(message, handler, handled);
        }
        inBatch_ = false;
        sendBatchVerdicts();
        if (handled >= most) return handled;
        // Fewer than asked for: the call ended where nothing more waited
        // (or at an error the socket keeps for the next read, which the
        // reader's wait then reports), so another call would only say so,
        // once more for every flow that comes alone.
        if (static_cast<std::size_t>(received) < batch) return handled;
    }
}

void PacketQueue::take(const nlmsghdr* message, const Handler& handler, std::size_t& handled) {
    // Errors here answer verdicts for packets the kernel no longer
    // holds; there is nothing to do about them.
    if ((message->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) return;
    nlattr* attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(const_cast<nlmsghdr*>(message), attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) return;
    const auto* packetHeader =
        static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    QueuedPacket packet;
    packet.id = ntohl(packetHeader->packet_id);
    if (attributes[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]));
    if (attributes[NFQA_UID]) packet.uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    if (attributes[NFQA_GID]) packet.gid = ntohl(mnl_attr_get_u32(attributes[NFQA_GID]));
    std::optional<FlowTuple> flow;
    if (attributes[NFQA_PAYLOAD]) {
        packet.bytes = netlink::payloadOf(attributes[NFQA_PAYLOAD]);
        flow = parsePacket(packet.bytes, &packet.payload, &packet.tcp);
        // A packet whose transport header cannot be read (a header chain
        // longer than the copy, a header cut short) is a flow all the same,
        // decided and booked for what it says of itself: its addresses and
        // the header where reading stopped, no ports. Letting it pass
        // unasked would let any program past the filter with a long enough
        // header.
        if (!flow) {
            flow = packetAddresses(packet.bytes);
            packet.payload = {};
            packet.whole = false;
        }
    }
    if (!flow) {
        // Not even an IP header: nothing a program's socket sends.
        verdict(packet.id, PacketVerdict::deny, packet.mark);
        return;
    }
    packet.flow = *flow;
    ++handled;
    handler(packet);
}

void PacketQueue::verdict(std::uint32_t id, PacketVerdict verdict, std::uint32_t packetMark, unsigned dnsSlot) {
    alignas(nlmsghdr) char message[verdictRoom];
    const nlmsghdr* header = putVerdict(message, number_, id, verdict, packetMark, dnsSlot);
    mnl_socket_sendto(socket_, header, header->nlmsg_len);
}

void PacketQueue::batchVerdict(std::uint32_t id, PacketVerdict verdict, std::uint32_t packetMark,
                               unsigned dnsSlot) {
    if (!inBatch_) {
        this->verdict(id, verdict, packetMark, dnsSlot);
        return;
    }
    // Under load a read brings several flows, and each send is a system
    // call that costs about what deciding a flow does: the kernel takes the
    // batch's verdict messages from one send, each in turn. A flow's verdict
    // waits at most for the decisions of the rest of its batch.
    const std::size_t at = batchVerdicts_.size();
    batchVerdicts_.resize(at + verdictRoom);
    const nlmsghdr* header = putVerdict(batchVerdicts_.data() + at, number_, id, verdict, packetMark, dnsSlot);
    batchVerdicts_.resize(at + NLMSG_ALIGN(header->nlmsg_len));
    if (batchVerdicts_.size() + verdictRoom > batchVerdictBytes) sendBatchVerdicts();
}

void PacketQueue::sendBatchVerdicts() {
    if (batchVerdicts_.empty()) return;
    // A verdict the kernel refuses (its packet already gone) is answered
    // with an error, and the messages after it are still taken.
    mnl_socket_sendto(socket_, batchVerdicts_.data(), batchVerdicts_.size());
    batchVerdicts_.clear();
}

} // namespace tervanquil::netfilter
