#include "Filter/Netfilter/TcpSequence.hpp"

namespace tervanquil::netfilter {

std::span<const std::uint8_t> TcpSequence::fresh(const TcpSegment& segment, std::span<const std::uint8_t> payload,
                                                 bool* gap) {
    if (gap) *gap = false;
    // A SYN takes one sequence number before any data it carries. Only the
    // first segment starts the stream: a later SYN is another socket's, or
    // this one's sent again, and moves nothing back.
    const std::uint32_t start = segment.sequence + (segment.syn ? 1u : 0u);
    if (!next_) {
        next_ = start;
        followed_ = 0;
    }
    // Sequence numbers wrap: the signed distance says which side is ahead.
    const auto ahead = static_cast<std::int32_t>(start - *next_);
    if (ahead > 0) {
        if (gap) *gap = true;
        next_ = start;
        followed_ = 0;
    }
    const std::uint32_t seen = ahead < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(ahead)) : 0u;
    // Bytes from before the stream was followed were never seen: whatever
    // they held went by unread, and are no retransmission of ours.
    if (seen > followed_) {
        if (gap) *gap = true;
        return {};
    }
    const auto moveTo = [this](std::uint32_t next) {
        followed_ += static_cast<std::uint32_t>(next - *next_);
        next_ = next;
    };
    std::span<const std::uint8_t> result;
    if (seen < payload.size()) {
        result = payload.subspan(seen);
        moveTo(start + static_cast<std::uint32_t>(payload.size()));
    }
    if (segment.fin && seen <= payload.size()) moveTo(start + static_cast<std::uint32_t>(payload.size()) + 1);
    return result;
}

} // namespace tervanquil::netfilter
