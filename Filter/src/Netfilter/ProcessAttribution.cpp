#include "Filter/Netfilter/ProcessAttribution.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <netinet/in.h>

namespace tervanquil::netfilter {

namespace {

Attribution attributionOf(const SocketOwner& owner, std::optional<std::uint32_t> queueUid) {
    return Attribution{owner.pid,
                       static_cast<std::uint32_t>(owner.startTime),
                       queueUid.value_or(owner.uid),
                       owner.executable,
                       owner.parentPid,
                       static_cast<std::uint32_t>(owner.parentStartTime)};
}

} // namespace

ProcessAttribution::ProcessAttribution() : ProcessAttribution(Options{}) {}

ProcessAttribution::ProcessAttribution(Options options)
    : options_(std::move(options)), index_(options_.fallback, options_.proc) {
    auto note = [this](const std::string& text) {
        if (!degraded_.empty()) degraded_ += "; ";
        degraded_ += text;
    };
    try {
        diag_ = std::make_unique<SocketDiag>();
    } catch (const NetfilterError& error) {
        note(error.what());
    }
    if (!options_.useBpf) {
        note("The BPF program is turned off");
        return;
    }
    cgroup_ = options_.cgroup ? options_.cgroup : SocketOwnerTracker::cgroupRoot(options_.proc);
    if (!cgroup_) {
        note("No cgroup v2 hierarchy is reachable, neither mounted here nor under the first process's root");
        return;
    }
    try {
        tracker_ = std::make_unique<SocketOwnerTracker>(*cgroup_);
    } catch (const NetfilterError& error) {
        note(error.what());
    }
}

std::string ProcessAttribution::summary() const {
    if (!diag_) return "Processes are not attributed: " + degraded_;
    if (tracker_) return "Processes are attributed by sock_diag and the BPF program on the cgroup " + cgroup_->string();
    return "Processes are attributed by sock_diag and an index of the sockets in " + options_.proc.string() + ": " +
           degraded_;
}

ProcessAttribution::~ProcessAttribution() = default;

std::optional<Attribution> ProcessAttribution::attribute(const FlowTuple& flow, std::optional<std::uint32_t> queueUid,
                                                         std::uint64_t* cookie, std::span<const std::uint8_t> packet,
                                                         bool* unsure, bool* onDecidedFlow,
                                                         std::optional<std::uint32_t> synSequence) {
    if (cookie) *cookie = 0;
    if (unsure) *unsure = false;
    // Only the record tells: without it, any flow may hold one.
    if (onDecidedFlow) *onDecidedFlow = true;
    // Addresses and ports may be shared (SO_REUSEADDR, SO_REUSEPORT, a raw
    // socket's own choice): only the socket the firewall saw send the packet
    // tells its program, never a lookup by addresses and ports.
    if (recordsSenders_ && flow.protocol != IPPROTO_TCP && !packet.empty()) {
        const auto sent = tracker_->sender(packet, onDecidedFlow);
        if (!sent) {
            if (unsure) *unsure = true;
            return std::nullopt;
        }
        if (cookie) *cookie = *sent;
        if (*sent == 0) return std::nullopt;
        if (const auto owner = tracker_->owner(*sent)) return attributionOf(*owner, queueUid);
        // A socket that reached out before the program was attached: by its
        // inode, where sock_diag finds that very socket for the flow.
        const auto socket = diag_ ? diag_->lookup(flow) : std::nullopt;
        if (!socket || socket->cookie != *sent) return std::nullopt;
        return indexed(*socket, queueUid);
    }
    // A TCP SYN's process is usually in shared memory already: no sock_diag
    // and no map lookup on the way of the connection.
    std::uint64_t filed = 0;
    const bool recordedSyn =
        tracker_ && recordsTcpSenders_ && synSequence && flow.protocol == IPPROTO_TCP && tracker_->recordsSyns();
    if (tracker_) {
        const auto owner = tracker_->connecting(flow, &filed, recordedSyn ? synSequence : std::nullopt);
        if (cookie) *cookie = filed;
        if (owner) return attributionOf(*owner, queueUid);
    }
    if (recordedSyn && filed == 0) {
        // The slot holds another filing: a socket that took the SYN's
        // addresses and ports once its own was closed, whose program and
        // verdict are not this SYN's, or another connection in the same
        // slot. Only the record of the SYN itself tells its socket.
        const auto sent = tracker_->synSender(flow, *synSequence);
        if (!sent) {
            if (unsure) *unsure = true;
            return std::nullopt;
        }
        filed = *sent;
        if (cookie) *cookie = filed;
        if (const auto owner = tracker_->owner(filed)) return attributionOf(*owner, queueUid);
    }
    if (!diag_) return std::nullopt;
    const auto socket = diag_->lookup(flow);
    // The socket its addresses and ports lead to is another user's: the
    // packet's own socket is not that one (another user's cannot send as it),
    // so neither its program nor anybody's may be taken for the packet.
    if (socket && queueUid && socket->uid != *queueUid) {
        if (unsure) *unsure = true;
        return std::nullopt;
    }
    // A TCP segment whose own socket is not the one on its addresses and
    // ports goes elsewhere than its connection (a routing header or source
    // route), or its socket is gone: whoever's it is, no rule for any
    // program, or for a program not known, may let it through.
    const auto elsewhere = [&] {
        if (unsure && flow.protocol == IPPROTO_TCP) *unsure = true;
        return std::nullopt;
    };
    if (filed != 0) {
        // The firewall filed the packet's own socket, whose process the
        // program never saw: only that very socket tells its program (one
        // with a routing header has other addresses than its packets).
        if (!socket || socket->cookie != filed) return elsewhere();
        return indexed(*socket, queueUid);
    }
    if (!socket) {
        // Closed already: what the program filed as the datagram left, or
        // as its socket closed.
        if (tracker_) {
            if (const auto owner = tracker_->sentFrom(flow)) return attributionOf(*owner, queueUid);
        }
        return elsewhere();
    }
    if (cookie) *cookie = socket->cookie;
    if (tracker_) {
        if (const auto owner = tracker_->owner(socket->cookie)) return attributionOf(*owner, queueUid);
    }
    // Sockets that reached out before the program was attached are not in
    // its map; they, and every socket without the program, take the index.
    return indexed(*socket, queueUid);
}

std::optional<Attribution> ProcessAttribution::lookAgain(const FlowTuple& flow, std::uint64_t cookie,
                                                         std::optional<std::uint32_t> queueUid, bool& gone) {
    const auto socket = diag_ ? diag_->lookup(flow) : std::nullopt;
    gone = !socket || socket->cookie != cookie;
    if (gone) return std::nullopt;
    return indexed(*socket, queueUid);
}

std::optional<Attribution> ProcessAttribution::indexed(const SocketInfo& socket,
                                                       std::optional<std::uint32_t> queueUid) {
    const auto pid = index_.owner(socket.inode, socket.uid);
    if (!pid) return std::nullopt;
    const auto started = startTimes_.startTime(*pid);
    if (!started) return std::nullopt;
    return Attribution{*pid, *started, queueUid.value_or(socket.uid), {}, 0, 0};
}

} // namespace tervanquil::netfilter
