#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "Filter/Netfilter/FlowTuple.hpp"
#include "Filter/Netfilter/ReceiveBuffer.hpp"

struct mnl_socket;
struct nlmsghdr;

namespace tervanquil::netfilter {

// What a TCP segment says beyond its ports.
struct TcpSegment {
    std::uint32_t sequence = 0;
    bool syn = false;
    bool fin = false;
    bool rst = false;
    bool ack = false;
    // Its socket set a route (an IPv6 routing header, an IPv4 source route):
    // the addresses it carries are only the first hop's, not its
    // connection's.
    bool routed = false;
};

// One packet waiting in the kernel for our verdict.
struct QueuedPacket {
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
    std::optional<std::uint32_t> uid; // of the sending socket, when the kernel knows it
    std::optional<std::uint32_t> gid;
    // The addresses as the packet carries them: `local` is its source and
    // `remote` its destination, which is right for outbound packets; for an
    // inbound one, swap them with `asInbound()`.
    FlowTuple flow;
    // The transport payload (after the TCP or UDP header), as far as copied.
    std::span<const std::uint8_t> payload;
    // The packet as far as copied, from its IP header on.
    std::span<const std::uint8_t> bytes;
    TcpSegment tcp; // for TCP packets
    // False when the transport header could not be read: `flow` then holds
    // what packetAddresses() read, and there is no payload.
    bool whole = true;

    FlowTuple asInbound() const;
};

enum class PacketVerdict {
    allow, // re-inject with the allow mark: our rules save it and let it pass
    allowAndCopy, // allow, and copy the connection's packets both ways (NFLOG)
    deny,  // re-inject with the deny mark: our rules save it and refuse it
    drop,  // silently dropped; the application times out
};

// Reads one NFQUEUE queue over netlink (libnetfilter-queue's libmnl API).
// Packets that are not answered stay held in the kernel until a verdict names
// them, in any order; the queue's length bounds how many can wait. Opened in
// the network namespace of the calling thread.
class PacketQueue {
public:
    // The most a packet's headers take before its transport's payload, as a
    // socket may send it: IPv6's own, each extension header a socket may
    // set (hop-by-hop, destination options before and after routing, and
    // routing, up to 2,048 bytes each; only routing without privileges), a
    // fragment header and TCP's longest header. IPv4's, options included,
    // are far shorter.
    static constexpr std::uint32_t headersRange = 40 + 4 * 2048 + 8 + 60;

    struct Options {
        std::uint32_t maximumLength = 4096;     // packets held at once; beyond, they are dropped
        std::uint32_t copyRange = headersRange; // bytes of each packet copied to us: the headers, or a DNS answer
        // Whether a packet the queue has no room for (or our socket's buffer
        // none) passes unread instead of being dropped. Only for a queue
        // whose packets lose nothing but what the daemon would learn from
        // them (the DNS answers): a flow queue that failed open would let a
        // fast sender past the filter.
        bool failOpen = false;
    };

    // Throws NetfilterError when the queue cannot be bound (for instance
    // another process reads it already).
    PacketQueue(std::uint16_t number, Options options);
    explicit PacketQueue(std::uint16_t number);
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Non-blocking; ready to read when poll says so.
    int fd() const;

    // Hands every packet already received to `handler` and returns how many
    // there were (0 when nothing waits). A packet whose transport header
    // cannot be read reaches the handler all the same, not `whole`; one
    // without an IP header is denied at once. Call from one thread at a time.
    using Handler = std::function<void(const QueuedPacket&)>;
    std::size_t receive(const Handler& handler);
    // As receive(), but the packets waiting are read a batch at a time, in
    // one call to the kernel, and `batchRead` is called once a batch is read
    // whole and before any of its packets reaches `handler`: whatever the
    // handlers look at from then on is looked at after each packet they get
    // until the next call was queued. Returns once nothing waits or, with
    // `most`, once the batch that reached it is handled.
    std::size_t receiveInBatches(const Handler& handler, const std::function<void()>& batchRead,
                                 std::size_t most = std::numeric_limits<std::size_t>::max());

    // Safe from any thread. `packetMark` is the packet's mark as queued; the
    // bits that are not ours are kept. A packet the kernel no longer holds
    // (already answered, or let through when the queue went away) is ignored.
    // An allow with `dnsSlot` (1 to Mark::dnsSlots) also gives the packet's
    // connection that slot: the DNS queue its answers go to.
    void verdict(std::uint32_t id, PacketVerdict verdict, std::uint32_t packetMark = 0, unsigned dnsSlot = 0);
    // As verdict(), for the handler of receiveInBatches() on its thread: the
    // verdict goes out with the rest of its batch's, in one send to the
    // kernel, once the batch's last packet is handled and before the next
    // batch is read or receiveInBatches() returns. Anywhere else it goes out
    // at once.
    void batchVerdict(std::uint32_t id, PacketVerdict verdict, std::uint32_t packetMark = 0, unsigned dnsSlot = 0);
    // Whether batchVerdict() holds verdicts back now (else it sends each at once).
    bool batching() const { return inBatch_; }

private:
    void sendBatchVerdicts();
    void configure(std::uint16_t number, const Options& options);
    void send(nlmsghdr* header);
    // One message of the queue: a packet for `handler`, or one allowed at once.
    void take(const nlmsghdr* message, const Handler& handler, std::size_t& handled);

    mnl_socket* socket_ = nullptr;
    std::uint32_t portId_ = 0;
    std::uint16_t number_ = 0;
    std::uint32_t sequence_ = 0;
    ReceiveBuffer buffer_;
    // Room for a batch of messages, each of buffer_'s size; made at the first batch.
    ReceiveBuffer batchBuffers_;
    // The verdicts of the batch being handled, one netlink message each.
    bool inBatch_ = false;
    std::vector<char> batchVerdicts_;
};

// Parses the IP and transport headers of a packet as NFQUEUE or NFLOG hands
// it over: TCP and UDP, and every other IP protocol over IPv4 or IPv6 (with
// the ports FlowTuple names for it). Nothing for a later fragment or a packet
// cut short. The payload (after the transport header where it is known, else
// after the IP header) ends where the IP header says the packet ends, so
// link-layer padding is never taken for data.
std::optional<FlowTuple> parsePacket(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>* payload,
                                     TcpSegment* tcp = nullptr);

// What can be read of a packet parsePacket() cannot read whole: its family
// and addresses, and as its protocol the header where reading stopped (the
// transport's, or an IPv6 extension header's), without ports. Nothing
// without a whole IP header.
std::optional<FlowTuple> packetAddresses(std::span<const std::uint8_t> packet);

} // namespace tervanquil::netfilter
