#pragma once

// Where the daemon meets whatever hands it flows: the netfilter provider, or
// the simulated source that reads flows from a file (tests, --simulate).
//
// The conversation for one outbound flow:
//   1. The source calls FlowHandler::newFlow() once, when the flow starts,
//      and acts on the answer at once:
//        allow  the flow passes;
//        deny   the flow is refused (a TCP reset or an ICMP error where the
//               source can send one, so the application fails fast);
//        pause  the source holds the flow until FlowSource::resume() gives
//               its final verdict.
//   2. An allowed flow whose verdict has `inspectData` set has its payload
//      handed to FlowHandler::flowData(), chunk by chunk and each direction
//      on its own, for as long as flowData() answers true; after a false the
//      source stops handing over that direction and lets it pass unseen.
//      A paused flow that is resumed with allow is never inspected.
//
// Threads: newFlow() and flowData() run on the source's own threads, possibly
// several at once; they return without waiting for anything but short locks,
// so a source may call them from its packet path. Only a flow answered with
// pause is held: the source registers it as held when newFlow() returns, and
// before its next FlowHandler::verdictsSent(). The handler calls resume()
// only after that verdictsSent(), from any thread, once per paused flow. A
// resume() for a flow the source does not hold (never paused, or torn down
// meanwhile) is ignored.

#include "Filter/AuditToken.hpp"

#include <TervanquilCore/Model/UUID.hpp>
#include <TervanquilCore/Model/Verdict.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervanquil {

// One end of a flow: a numeric address, or a host name where the source only
// knows the name (a simulated flow). Port 0 means no port (ICMP and the like).
struct FlowEndpoint {
    enum class Kind { address, name };

    Kind kind = Kind::address;
    // IPv4 or IPv6 text; an IPv6 address may carry a scope ("fe80::1%eth0"),
    // which the daemon drops.
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const FlowEndpoint&) const = default;
};

// A process named by a flow file rather than found through a token. Only the
// simulated source fills it; the netfilter source always gives a token.
struct DeclaredProcess {
    pid_t pid = 0;
    std::string executable;

    bool operator==(const DeclaredProcess&) const = default;
};

// What a source knows about a new outbound flow.
struct NewFlow {
    // The flow's one identifier: resume() and flowData() use it, a capture
    // files the flow's packets under it, and the history records it.
    UUID id;
    // The process that opened the flow (AuditToken.hpp); absent when the
    // source could not attribute it.
    std::optional<AuditToken> token;
    std::optional<DeclaredProcess> declaredProcess;
    // The user the socket belongs to, when the source knows it.
    std::optional<uid_t> uid;
    // The name the application looked up for the remote address, when known
    // (the netfilter source keeps a cache of observed DNS answers).
    std::optional<std::string> remoteHostName;
    // No name of the user's own is known (remoteHostName, if any, is one
    // the system looked up), but the application may have looked up one of
    // these, whose answer the source let through unread: a rule for one of
    // them may be the one that applies.
    std::vector<std::string> lostHostNames;
    // More names than these may have been lost: the flow cannot be told by
    // its names.
    bool moreHostNamesLost = false;
    std::optional<FlowEndpoint> remote;
    std::optional<FlowEndpoint> local;
    // The IP protocol number: 6 TCP, 17 UDP, others as they come.
    int protocol = 6;
    // The flow's socket was there, but its process was not found for as
    // long as a question may wait: it is no unknown program's, whose rules
    // would let through whatever its own program is denied.
    bool programNotFound = false;

    bool operator==(const NewFlow&) const = default;
};

// The answer to newFlow().
struct NewFlowVerdict {
    enum class Kind { allow, deny, pause };

    Kind kind = Kind::allow;
    // With allow only: hand this flow's payload to flowData().
    bool inspectData = false;

    static NewFlowVerdict allow(bool inspectData = false) { return {Kind::allow, inspectData}; }
    static NewFlowVerdict deny() { return {Kind::deny, false}; }
    static NewFlowVerdict pause() { return {Kind::pause, false}; }

    bool operator==(const NewFlowVerdict&) const = default;
};

// The daemon's side: implemented by the daemon, called by a source.
class FlowHandler {
public:
    virtual ~FlowHandler() = default;

    virtual NewFlowVerdict newFlow(const NewFlow& flow) = 0;

    // One chunk of payload of a flow allowed with `inspectData`; `outbound`
    // is true for data the local application sent. True: keep handing over
    // this direction's data.
    virtual bool flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) = 0;

    // The source has acted on the answers of the newFlow() calls so far
    // (for a packet source: sent their verdicts, and holds the paused
    // flows). A handler may put off work that no verdict waits for until
    // then, so the verdicts go out first, and starts resolving paused flows
    // no earlier; every source calls it after each batch of new flows it
    // answered.
    virtual void verdictsSent() {}

    // The source has read every flow it hands over by newFlow() from now
    // until the next call or verdictsSent(): a check of the system made
    // from here on comes after each of them was sent, and may serve them
    // all. A source that reads flows one at a time never calls it.
    virtual void flowsRead() {}

    // Readable when something the decisions rest on may have changed (for
    // the daemon: another file at a dynamic loader's path), or -1. A source
    // that waits for its flows may wait on it too, never reading it, and
    // then calls waited() on the waiting thread after each wait, telling
    // whether it was readable: the handler need not look for such a change
    // itself for the flows read in the first batch after (flowsRead()).
    virtual int changesToWaitOn() { return -1; }
    virtual void waited(bool changed) { (void)changed; }
};

// A source that cannot start or read its input; what() is the user's text.
class FlowSourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The source's side: implemented by a source, called by the daemon.
class FlowSource {
public:
    virtual ~FlowSource() = default;

    // Begins handing flows to `handler`, which stays alive until stop() has
    // returned. Throws FlowSourceError when the source cannot start.
    virtual void start(FlowHandler& handler) = 0;

    // No newFlow() or flowData() call starts after stop() returns. What
    // happens to flows still held is the source's own choice, and its
    // documentation says which.
    virtual void stop() = 0;

    // The final verdict of a paused flow.
    virtual void resume(const UUID& id, Verdict verdict) = 0;

    // Puts back what another program took out of the source's hold on the
    // machine's traffic (a packet source's firewall rules, flushed by an
    // administrator's tool): without it no flow would be seen. Says what
    // it did, for the log, or nothing when all was in place or the source
    // is not running. Throws FlowSourceError when it cannot put it back.
    // Blocks while it works; the filter's upkeep calls it every pass.
    virtual std::optional<std::string> reinstallIfRemoved() { return std::nullopt; }
};

} // namespace tervanquil
