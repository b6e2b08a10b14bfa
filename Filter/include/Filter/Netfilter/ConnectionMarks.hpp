#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Filter/Netfilter/FlowTuple.hpp"

struct mnl_socket;
struct nf_conntrack;

namespace tervanquil::netfilter {

// Changes bits of a tracked connection's mark over ctnetlink, leaving the
// others as they are. Opened in the network namespace of the calling thread.
class ConnectionMarks {
public:
    // Throws NetfilterError when the netlink socket cannot be opened.
    ConnectionMarks();
    ~ConnectionMarks();
    ConnectionMarks(const ConnectionMarks&) = delete;
    ConnectionMarks& operator=(const ConnectionMarks&) = delete;

    // Clears `bits` in the mark of the connection whose original direction
    // is `flow` (local end first). False when the kernel tracks no such
    // connection (it has ended) or refused the change.
    bool clear(const FlowTuple& flow, std::uint32_t bits);
    // Sets the `bits` of its mark to `value`; the same otherwise.
    bool set(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits);

    // Sets the `bits` of the mark to `value` for the connection whose
    // original direction is `flow`, making the connection when the kernel
    // tracks none, to be forgotten after `seconds` without packets. False
    // when the kernel refused.
    bool remember(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits, std::uint32_t seconds);

    // Has the tracker take any sequence numbers on the TCP connection whose
    // original direction is `flow` (its "be liberal" flag, both ways), so
    // that a socket whose SYN joined an earlier SYN's connection is not
    // held to that SYN's window. False when the kernel tracks no such
    // connection or refused.
    bool liberal(const FlowTuple& flow);

    // Clears `bits` in the mark of every tracked TCP and UDP connection that
    // has any of `listedBy` set (some of `bits`, where the values that
    // matter each have one of them). How many it cleared; nothing when the
    // kernel refused to list them. Its time grows with the connections
    // listed, and with one walk of the kernel's table per bit listed by.
    std::optional<std::size_t> clearEverywhere(std::uint32_t bits, std::uint32_t listedBy);
    std::optional<std::size_t> clearEverywhere(std::uint32_t bits) { return clearEverywhere(bits, bits); }

private:
    // Clears `bits` of the connections listed with the single bit
    // `listedBy` set.
    std::optional<std::size_t> clearListed(std::uint32_t listedBy, std::uint32_t bits);
    // Clears `bits` of each of `flows`, many to a send; how many it cleared.
    std::size_t clearAll(std::span<const FlowTuple> flows, std::uint32_t bits);
    // Reads the acknowledgements of the `expected` requests numbered from
    // `first` to `last`; how many said the change was made.
    std::size_t acknowledged(std::uint32_t first, std::uint32_t last, std::size_t expected);
    bool change(const FlowTuple& flow, nf_conntrack* ct, std::uint32_t value, std::uint32_t bits, bool create);

    mnl_socket* socket_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::vector<char> buffer_;
};

} // namespace tervanquil::netfilter
