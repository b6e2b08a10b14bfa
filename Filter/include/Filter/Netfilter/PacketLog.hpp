#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/ReceiveBuffer.hpp"

struct mnl_socket;
struct nlmsghdr;

namespace tervanquil::netfilter {

// A copy of one packet of a captured connection.
struct LoggedPacket {
    // True for a packet the local side sent (copied in OUTPUT), false for
    // one that arrived (copied in INPUT).
    bool outbound = true;
    // Always as the local socket sees it: `local` is this machine's end,
    // whatever the packet's direction.
    FlowTuple flow;
    std::span<const std::uint8_t> payload;
    TcpSegment tcp;
    // Of the sending socket, for an outbound packet whose socket the kernel
    // still knows.
    std::optional<std::uint32_t> uid;
    // Copied under openingPrefix: a SYN the queue has just decided for its
    // own socket, on a tracked connection that has never had a reply.
    bool opens = false;
    static constexpr std::string_view openingPrefix = "tvq-opens";
};

// Reads one NFLOG group over netlink. Unlike a queue, the kernel never
// holds a packet for us: it sends a copy and the packet goes on at once, so
// a slow reader or none at all (the daemon is gone) costs the connection
// nothing; copies that do not fit the socket's buffer are lost instead.
// Opened in the network namespace of the calling thread.
class PacketLog {
public:
    struct Options {
        std::uint32_t copyRange = 0xffff; // whole packets, GSO and GRO ones included
        // The kernel gathers copies into one message until this many wait or
        // the time-out (hundredths of a second) passes.
        std::uint32_t batch = 16;
        std::uint32_t flushTimeout = 5;
        // Copies that do not fit the socket's buffer are counted
        // (overflows()) rather than passed over unsaid.
        bool tellOverflows = false;
    };

    // Throws NetfilterError when the group cannot be bound (for instance
    // another process reads it already).
    PacketLog(std::uint16_t group, Options options);
    explicit PacketLog(std::uint16_t group);
    ~PacketLog();
    PacketLog(const PacketLog&) = delete;
    PacketLog& operator=(const PacketLog&) = delete;

    // Non-blocking; ready to read when poll says so.
    int fd() const;

    // Hands every copy already received to `handler` and returns how many
    // there were. Copies of anything but TCP or UDP over IP are skipped.
    using Handler = std::function<void(const LoggedPacket&)>;
    std::size_t receive(const Handler& handler);

    // How often copies were lost since it opened, as receive() found: each
    // time the socket's buffer overflowed, however many it lost then. Only
    // with `tellOverflows`; 0 otherwise.
    std::uint64_t overflows() const { return overflows_; }

private:
    void configure(const Options& options);
    void send(nlmsghdr* message);

    mnl_socket* socket_ = nullptr;
    std::uint16_t group_ = 0;
    std::uint32_t sequence_ = 0;
    ReceiveBuffer buffer_;
    std::uint64_t overflows_ = 0;
};

} // namespace tervanquil::netfilter
