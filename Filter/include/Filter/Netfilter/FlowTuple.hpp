#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace tervanquil::netfilter {

// A packet's flow as this machine's socket sees it.
struct FlowTuple {
    int family = 0;            // AF_INET or AF_INET6
    std::uint8_t protocol = 0; // the IP protocol: IPPROTO_TCP, IPPROTO_UDP or any other
    std::array<std::uint8_t, 16> local{};  // network order; the first 4 bytes for IPv4
    std::array<std::uint8_t, 16> remote{};
    // Host order. Ports where the protocol has them (TCP, UDP, UDP-Lite,
    // SCTP, DCCP); an ICMP echo request's identifier as its local port, the
    // identifier of an echo reply as its remote port; else 0.
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    bool operator==(const FlowTuple&) const = default;
    auto operator<=>(const FlowTuple&) const = default;
};

} // namespace tervanquil::netfilter
