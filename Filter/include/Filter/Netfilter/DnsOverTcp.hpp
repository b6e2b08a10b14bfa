#pragma once

#include <OrvCore/TimeSource.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/TcpSequence.hpp"

namespace tervanquil::netfilter {

// DNS answers that come over TCP (port 53): each message is preceded by its
// length in two bytes, and one message may span several segments or one
// segment hold several messages. The segments arriving from resolvers are
// put back into a stream per connection and every whole message goes to
// the host-name cache.
//
// A connection is followed only from its SYN-ACK on, since the message
// boundaries cannot be found in the middle of a stream; once a segment is
// missed (its copy lost, or segments came out of order) the connection is
// given up until it ends. One thread at a time.
class DnsOverTcp {
public:
    struct Limits {
        std::size_t connections = 256; // followed at once; the quietest go first
        double idleLifetime = 120;     // seconds
    };

    // Idle times count on the uptime of `time`.
    DnsOverTcp(HostNameCache& names, Limits limits, std::shared_ptr<const orv::TimeSource> time);

    // One segment from a resolver, with `flow` as the packet carries it
    // (`local` is the resolver). Returns how many whole DNS messages it
    // completed.
    std::size_t add(const FlowTuple& flow, const TcpSegment& segment, std::span<const std::uint8_t> payload);

    std::size_t connections() const { return streams_.size(); }

private:
    struct Stream {
        TcpSequence sequence;
        std::vector<std::uint8_t> pending; // bytes of a message not yet whole
        bool lost = false;
        double lastSeen = 0;
    };

    void makeRoom(double now);

    HostNameCache& names_;
    Limits limits_;
    const std::shared_ptr<const orv::TimeSource> time_;
    std::map<FlowTuple, Stream> streams_;
};

} // namespace tervanquil::netfilter
