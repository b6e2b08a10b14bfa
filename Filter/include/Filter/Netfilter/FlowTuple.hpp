#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace tervanquil::netfilter {

// A packet's flow as this machine's socket sees it.
struct FlowTuple {
    int family = 0;            // AF_INET or AF_INET6
    std::uint8_t protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    std::array<std::uint8_t, 16> local{};  // network order; the first 4 bytes for IPv4
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0; // host order
    std::uint16_t remotePort = 0;

    bool operator==(const FlowTuple&) const = default;
    auto operator<=>(const FlowTuple&) const = default;
};

} // namespace tervanquil::netfilter
