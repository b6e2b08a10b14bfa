#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Filter/Netfilter/PacketQueue.hpp"

namespace tervanquil::netfilter {

// Follows one direction of a TCP connection from copies of its segments,
// which may come again (retransmissions) or overlap what came before, so
// that every byte of the stream is handed on once.
class TcpSequence {
public:
    // The bytes of `payload` not seen before. A segment that starts beyond
    // what was seen means bytes were missed (a copy was lost, or segments
    // came out of order): `gap` is set and the stream goes on from there.
    // One that starts before the first byte followed holds nothing of this
    // stream that was seen: `gap` is set, and it is not taken. Before any
    // segment was seen, the stream starts with this one, and only then: a
    // later SYN restarts nothing.
    std::span<const std::uint8_t> fresh(const TcpSegment& segment, std::span<const std::uint8_t> payload,
                                        bool* gap = nullptr);

    bool started() const { return next_.has_value(); }

private:
    std::optional<std::uint32_t> next_; // the sequence number of the next byte expected
    std::uint64_t followed_ = 0;         // bytes before next_ that were followed, since the last gap
};

} // namespace tervanquil::netfilter
