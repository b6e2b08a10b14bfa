#pragma once

#include <OrvCore/TimeSource.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "Filter/FlowSource.hpp"
#include "Filter/Netfilter/PacketLog.hpp"
#include "Filter/Netfilter/TcpSequence.hpp"

namespace tervanquil::netfilter {

// The flows whose payload a capture wants, fed from the copies of their
// packets: each direction's new bytes go to FlowHandler::flowData() until
// it answers false for that direction. TCP copies are put in order of the
// stream (repeated bytes dropped); a datagram is one chunk.
//
// Threads: add() and take() may run on different threads; the handler is
// never called with the lock held.
class CapturedFlows {
public:
    struct Limits {
        std::size_t capacity = 4096; // flows followed at once; more are not captured
        double idleLifetime = 600;  // seconds without a copy before a flow is forgotten
    };

    // Idle times count on the uptime of `time`.
    CapturedFlows(Limits limits, std::shared_ptr<const orv::TimeSource> time);

    // Starts following a flow, before its first packet passes. False when
    // the table is full; then the flow is not to be copied.
    bool add(const UUID& id, const FlowTuple& flow);

    // Hands the new bytes of one copy to `handler`. Returns the copy bits
    // (Mark::copyOutbound, Mark::copyInbound) that the connection should
    // no longer carry: the direction the handler has just refused, or both
    // for a connection that is copied but followed no more.
    std::uint32_t take(const LoggedPacket& packet, FlowHandler& handler);

    // Forgets flows that have been quiet for longer than the idle lifetime.
    void forgetIdle();

    std::size_t size() const;

private:
    struct Direction {
        bool wanted = true;
        bool finished = false; // a FIN was seen
        TcpSequence sequence;
    };
    struct Followed {
        UUID id;
        Direction outbound, inbound;
        double lastSeen = 0;
    };

    Limits limits_;
    const std::shared_ptr<const orv::TimeSource> time_;
    mutable std::mutex lock_;
    std::map<FlowTuple, Followed> flows_;
};

} // namespace tervanquil::netfilter
