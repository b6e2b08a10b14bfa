#pragma once

#include <OrvCore/TimeSource.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/TcpSequence.hpp"

namespace tervanquil::netfilter {

// DNS over TCP (port 53): each message is preceded by its length in two
// bytes, and one message may span several segments or one segment hold
// several messages. Both directions of a conversation are put back into a
// stream: the questions this machine sends go to the host-name cache as
// queries, the answers that come back as answers, which it learns from only
// when they answer one of those questions.
//
// A conversation is followed from the SYN this machine sent, and its
// answers from the SYN-ACK that followed, or, for one that began before the
// daemon looked (it was restarted), from a segment this machine sent that
// holds whole questions and nothing else (or a question's length alone,
// where the next holds the whole question: a client that writes the two
// apart), and its answers from the first segment back that begins with one
// once the questions are followed: message boundaries cannot be found in
// the middle of a stream, and nothing the far side sends opens a
// conversation. A conversation's stream is its own socket's: a segment
// this machine sends on it from another user's socket is passed over, a
// SYN restarts no stream already begun (but see begins()), and a segment
// whose socket set a route is none of the conversation its addresses name.
// Once a segment is missed (its copy
// lost, segments came out of order, or one starts before what was
// followed) that direction is given up until the conversation ends, and an
// answer that comes meanwhile counts as one whose name may be lost. One
// thread at a time.
class DnsOverTcp {
public:
    struct Limits {
        std::size_t connections = 256; // followed at once; the quietest go first
        double idleLifetime = 120;     // seconds
    };

    // Idle times count on the uptime of `time`.
    DnsOverTcp(HostNameCache& names, Limits limits, std::shared_ptr<const orv::TimeSource> time);

    // One segment of `conversation` (`local` is this machine's asking
    // socket, `remote` the resolver): `outbound` for one it sent, with the
    // uid of the socket that sent it and its account (`uid` when not given).
    // Returns how many whole DNS messages it completed.
    std::size_t add(const FlowTuple& conversation, bool outbound, const TcpSegment& segment,
                    std::span<const std::uint8_t> payload, std::uint32_t uid = 0,
                    std::optional<std::uint32_t> account = std::nullopt);

    // The SYN of a socket that begins a conversation on `conversation`,
    // decided for that socket on a tracked connection that never had a
    // reply: whatever stream an earlier socket left on these addresses and
    // ports is not this one's, and is dropped. Its SYN then comes to add().
    void begins(const FlowTuple& conversation) { streams_.erase(conversation); }

    std::size_t connections() const { return streams_.size(); }
    // Whether the answers of `conversation` are followed: an answer that
    // comes on one not followed may answer a question that was filed, or
    // not, and is read for nothing.
    bool followsAnswers(const FlowTuple& conversation) const {
        const auto found = streams_.find(conversation);
        return found != streams_.end() && found->second.answers.started && !found->second.answers.lost;
    }

    // The uid and account of the socket that asks on `conversation`, while
    // it is followed.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> askerOf(const FlowTuple& conversation) const {
        const auto found = streams_.find(conversation);
        if (found == streams_.end()) return std::nullopt;
        return std::pair{found->second.uid, found->second.account};
    }

private:
    struct Direction {
        TcpSequence sequence;
        std::vector<std::uint8_t> pending; // bytes of a message not yet whole
        bool started = false;
        bool lost = false;
    };
    struct Stream {
        Direction queries, answers;
        std::uint32_t uid = 0; // of the socket that asks
        std::uint32_t account = 0;
        double lastSeen = 0;
        bool joined = false; // followed from its middle: its answers start at a message
        // Joining: a segment that held a question's length alone, where
        // the question may come in the next.
        struct LengthApart {
            std::uint32_t sequence = 0;
            std::array<std::uint8_t, 2> length{};
        };
        std::optional<LengthApart> lengthApart;
    };

    void makeRoom(double now);

    HostNameCache& names_;
    Limits limits_;
    const std::shared_ptr<const orv::TimeSource> time_;
    std::map<FlowTuple, Stream> streams_;
};

} // namespace tervanquil::netfilter
