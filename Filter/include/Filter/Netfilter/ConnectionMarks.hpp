#pragma once

#include <cstdint>
#include <optional>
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

    // Sets the `bits` of the mark to `value` for the connection whose
    // original direction is `flow`, making the connection when the kernel
    // tracks none, to be forgotten after `seconds` without packets. False
    // when the kernel refused.
    bool remember(const FlowTuple& flow, std::uint32_t value, std::uint32_t bits, std::uint32_t seconds);

    // Clears `bits` in the mark of every tracked TCP and UDP connection that
    // has any of them set. How many it cleared; nothing when the kernel
    // refused to list them.
    std::optional<std::size_t> clearEverywhere(std::uint32_t bits);

private:
    bool change(const FlowTuple& flow, nf_conntrack* ct, std::uint32_t value, std::uint32_t bits, bool create);

    mnl_socket* socket_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::vector<char> buffer_;
};

} // namespace tervanquil::netfilter
