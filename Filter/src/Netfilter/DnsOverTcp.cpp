#include "Filter/Netfilter/DnsOverTcp.hpp"

#include <algorithm>

namespace tervanquil::netfilter {

DnsOverTcp::DnsOverTcp(HostNameCache& names, Limits limits, std::shared_ptr<const orv::TimeSource> time)
    : names_(names), limits_(limits), time_(std::move(time)) {}

std::size_t DnsOverTcp::add(const FlowTuple& flow, const TcpSegment& segment, std::span<const std::uint8_t> payload) {
    const double now = time_->uptime();
    auto found = streams_.find(flow);
    if (found == streams_.end()) {
        if (!segment.syn || segment.rst || segment.fin) return 0;
        makeRoom(now);
        found = streams_.emplace(flow, Stream{}).first;
    }
    Stream& stream = found->second;
    stream.lastSeen = now;
    std::size_t messages = 0;
    if (!stream.lost && !segment.rst) {
        bool gap = false;
        const auto fresh = stream.sequence.fresh(segment, payload, &gap);
        if (gap) {
            stream.lost = true;
            stream.pending.clear();
            stream.pending.shrink_to_fit();
        } else {
            stream.pending.insert(stream.pending.end(), fresh.begin(), fresh.end());
            std::size_t at = 0;
            while (stream.pending.size() - at >= 2) {
                const std::size_t length = (static_cast<std::size_t>(stream.pending[at]) << 8) | stream.pending[at + 1];
                if (stream.pending.size() - at - 2 < length) break;
                names_.addResponse(std::span<const std::uint8_t>(stream.pending).subspan(at + 2, length));
                ++messages;
                at += 2 + length;
            }
            stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // A FIN ends what the resolver sends; a message still unfinished never
    // will be.
    if (segment.fin || segment.rst) streams_.erase(found);
    return messages;
}

void DnsOverTcp::makeRoom(double now) {
    std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.lastSeen > limits_.idleLifetime; });
    while (!streams_.empty() && streams_.size() >= limits_.connections) {
        auto quietest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        streams_.erase(quietest);
    }
}

} // namespace tervanquil::netfilter
