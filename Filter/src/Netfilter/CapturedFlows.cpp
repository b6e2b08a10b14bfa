#include "Filter/Netfilter/CapturedFlows.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"

#include <netinet/in.h>

namespace tervanquil::netfilter {

CapturedFlows::CapturedFlows(Limits limits, std::shared_ptr<const orv::TimeSource> time) : limits_(limits), time_(std::move(time)) {}

bool CapturedFlows::add(const UUID& id, const FlowTuple& flow) {
    const double now = time_->uptime();
    std::lock_guard guard(lock_);
    if (flows_.size() >= limits_.capacity && !flows_.contains(flow)) return false;
    Followed followed;
    followed.id = id;
    followed.lastSeen = now;
    flows_.insert_or_assign(flow, std::move(followed));
    return true;
}

std::uint32_t CapturedFlows::take(const LoggedPacket& packet, FlowHandler& handler) {
    const std::uint32_t bit = packet.outbound ? Mark::copyOutbound : Mark::copyInbound;
    const bool tcp = packet.flow.protocol == IPPROTO_TCP;
    const double now = time_->uptime();
    UUID id;
    std::span<const std::uint8_t> bytes;
    bool closing = false;
    {
        std::lock_guard guard(lock_);
        auto found = flows_.find(packet.flow);
        // Copies of a connection nobody follows (its capture ended with the
        // daemon's last run, or it was forgotten) are stopped at the source.
        if (found == flows_.end()) return Mark::copyBoth;
        Followed& flow = found->second;
        flow.lastSeen = now;
        Direction& direction = packet.outbound ? flow.outbound : flow.inbound;
        // Copies already on their way when the direction was refused.
        if (!direction.wanted) return 0;
        if (tcp && packet.tcp.rst) {
            flows_.erase(found);
            return 0;
        }
        bytes = tcp ? direction.sequence.fresh(packet.tcp, packet.payload) : packet.payload;
        if (tcp && packet.tcp.fin) direction.finished = true;
        id = flow.id;
        // Both sides have closed: these are the last bytes, and nothing of
        // the connection needs following any more.
        closing = flow.outbound.finished && flow.inbound.finished;
        if (closing) flows_.erase(found);
    }
    if (bytes.empty() || handler.flowData(id, packet.outbound, bytes) || closing) return 0;

    std::lock_guard guard(lock_);
    auto found = flows_.find(packet.flow);
    if (found == flows_.end() || found->second.id != id) return bit;
    Direction& direction = packet.outbound ? found->second.outbound : found->second.inbound;
    direction.wanted = false;
    const Direction& other = packet.outbound ? found->second.inbound : found->second.outbound;
    if (!other.wanted) flows_.erase(found);
    return bit;
}

void CapturedFlows::forgetIdle() {
    const double now = time_->uptime();
    std::lock_guard guard(lock_);
    std::erase_if(flows_, [&](const auto& entry) { return now - entry.second.lastSeen > limits_.idleLifetime; });
}

std::size_t CapturedFlows::size() const {
    std::lock_guard guard(lock_);
    return flows_.size();
}

} // namespace tervanquil::netfilter
