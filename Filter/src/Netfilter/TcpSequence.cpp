#include "Filter/Netfilter/TcpSequence.hpp"

namespace tervanquil::netfilter {

std::span<const std::uint8_t> TcpSequence::fresh(const TcpSegment& segment, std::span<const std::uint8_t> payload,
                                                 bool* gap) {
    if (gap) *gap = false;
    // A SYN takes one sequence number before any data it carries.
    const std::uint32_t start = segment.sequence + (segment.syn ? 1u : 0u);
    if (segment.syn || !next_) next_ = start;
    // Sequence numbers wrap: the signed distance says which side is ahead.
    const auto ahead = static_cast<std::int32_t>(start - *next_);
    if (ahead > 0) {
        if (gap) *gap = true;
        next_ = start;
    }
    const std::uint32_t seen = ahead < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(ahead)) : 0u;
    std::span<const std::uint8_t> result;
    if (seen < payload.size()) {
        result = payload.subspan(seen);
        next_ = start + static_cast<std::uint32_t>(payload.size());
    }
    if (segment.fin && seen <= payload.size()) next_ = start + static_cast<std::uint32_t>(payload.size()) + 1;
    return result;
}

} // namespace tervanquil::netfilter
