#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Filter/AuditToken.hpp"
#include "Filter/Netfilter/ProcSocketScanner.hpp"
#include "Filter/Netfilter/SocketDiag.hpp"
#include "Filter/Netfilter/SocketIndex.hpp"
#include "Filter/Netfilter/SocketOwnerTracker.hpp"
#include "Filter/Netfilter/StartTimeCache.hpp"

namespace tervanquil::netfilter {

struct Attribution {
    std::int32_t pid = 0;
    std::uint32_t startTime = 0; // low 32 bits of clock ticks since boot (/proc/PID/stat field 22)
    std::uint32_t uid = 0;
    // What the BPF program saw as the socket reached out; unknown without it.
    ExecutableId executable;
    std::int32_t parentPid = 0;
    std::uint32_t parentStartTime = 0;

    AuditToken token() const { return AuditToken::make(pid, startTime, executable, parentPid, parentStartTime); }
    bool operator==(const Attribution&) const = default;
};

// Finds the process behind a queued packet without scanning /proc on the
// flow path: sock_diag gives the socket's cookie, the BPF program's map
// gives the process that used it, with the file it ran and its parent
// (a UDP socket already closed is found by its addresses and ports). Without the program, an index of the
// sockets in /proc, read again in part on a miss, stands in.
class ProcessAttribution {
public:
    struct Options {
        // Where the BPF program is attached: the cgroup v2 root sees every
        // process. Nothing means the root found in /proc/self/mountinfo.
        std::optional<std::filesystem::path> cgroup;
        bool useBpf = true;
        // The most one miss of the /proc index may read.
        ScanLimits fallback;
        std::filesystem::path proc = "/proc";
    };

    // Never throws: whatever cannot be set up is described in `degraded()`
    // and the rest is used.
    explicit ProcessAttribution(Options options);
    ProcessAttribution();
    ~ProcessAttribution();

    // `queueUid` is the uid the packet queue reported, if any; it wins over
    // the socket's, because it belongs to the packet itself. A socket found
    // by the packet's addresses and ports whose owner is another uid is not
    // the packet's: then `unsure` is set and nothing returned.
    // `cookie`, when given, receives the socket's cookie where sock_diag
    // found the socket, or the BPF program's record of a connecting socket
    // found it, else 0.
    // `packet` is the queued packet's bytes from its IP header on. Once the
    // firewall records senders (senderRecord()), a packet of any protocol
    // but TCP is the program's of the socket that sent it, as recorded, and
    // of no other socket on its addresses and ports; `cookie` is that
    // socket's. Where the record cannot tell the sender (see
    // SocketOwnerTracker::sender), `unsure` is set and nothing returned:
    // the packet must not be decided as anybody's. So too for a TCP packet
    // whose program is not known and whose socket is not the one on its
    // addresses and ports. `onDecidedFlow` is false only where the record
    // tells that the packet was queued while its flow's connection mark held
    // no verdict. `synSequence`, for a TCP SYN, is its sequence number: once
    // the firewall records TCP senders (tcpSenderRecord()), a SYN is the
    // program's of the socket that sent it, as recorded, never of a socket
    // that took its addresses and ports since; where the record cannot tell
    // that socket, `unsure` is set.
    std::optional<Attribution> attribute(const FlowTuple& flow, std::optional<std::uint32_t> queueUid = {},
                                         std::uint64_t* cookie = nullptr, std::span<const std::uint8_t> packet = {},
                                         bool* unsure = nullptr, bool* onDecidedFlow = nullptr,
                                         std::optional<std::uint32_t> synSequence = {});

    // The program of the socket `cookie` on `flow`, looked for again where
    // attribute() found that socket but not its program: only that very
    // socket counts, never another that took the flow's addresses and ports
    // since. `gone` is set where the socket is no longer there.
    std::optional<Attribution> lookAgain(const FlowTuple& flow, std::uint64_t cookie,
                                         std::optional<std::uint32_t> queueUid, bool& gone);

    // The firewall's match of UDP datagrams from another socket than the one
    // their flow was decided for, and the filing it reads (see
    // SocketOwnerTracker); nothing and no-op without the BPF program. Only
    // with sock_diag, which finds the socket's cookie: without it every
    // datagram would be decided anew.
    std::optional<std::filesystem::path> udpSocketMatch() {
        return tracker_ && diag_ ? tracker_->udpSocketMatch() : std::nullopt;
    }
    // Why udpSocketMatch() or senderRecord() found no place; empty otherwise.
    std::string pinProblem() const { return tracker_ ? tracker_->pinProblem() : std::string(); }
    void decidedUdp(const FlowTuple& flow, std::uint64_t cookie) const {
        if (tracker_) tracker_->decidedUdp(flow, cookie);
    }
    bool decidedUdpIfFree(const FlowTuple& flow, std::uint64_t cookie) const {
        return !tracker_ || tracker_->decidedUdpIfFree(flow, cookie);
    }
    // The firewall's record of which socket sent each queued packet (see
    // SocketOwnerTracker), once pinned; nothing without the BPF program.
    std::optional<std::filesystem::path> senderRecord() {
        const auto pinned = tracker_ ? tracker_->senderRecord() : std::nullopt;
        recordsSenders_ = pinned.has_value();
        return pinned;
    }

    // The firewall's record of a queued TCP packet's socket and its match
    // of TCP packets that go elsewhere than their socket's connection (see
    // SocketOwnerTracker); nothing without the BPF program.
    std::optional<std::filesystem::path> tcpSenderRecord() {
        const auto pinned = tracker_ ? tracker_->tcpSenderRecord() : std::nullopt;
        recordsTcpSenders_ = pinned.has_value();
        return pinned;
    }
    std::optional<std::filesystem::path> tcpElsewhereMatch() {
        return tracker_ ? tracker_->tcpElsewhereMatch() : std::nullopt;
    }
    std::optional<std::filesystem::path> tcpUnheldElsewhereMatch() {
        return tracker_ ? tracker_->tcpUnheldElsewhereMatch() : std::nullopt;
    }

    bool usesBpf() const { return tracker_ != nullptr; }
    bool usesSocketDiag() const { return diag_ != nullptr; }
    // Why a part is missing, for the daemon's log; empty when all works.
    const std::string& degraded() const { return degraded_; }
    // One line for the daemon's start: which attribution is used and why.
    std::string summary() const;
    const SocketIndex& index() const { return index_; }

private:
    Options options_;
    std::unique_ptr<SocketDiag> diag_;
    std::unique_ptr<SocketOwnerTracker> tracker_;
    std::optional<std::filesystem::path> cgroup_;
    SocketIndex index_;
    StartTimeCache startTimes_;
    std::string degraded_;
    bool recordsSenders_ = false;
    bool recordsTcpSenders_ = false;

    std::optional<Attribution> indexed(const SocketInfo& socket, std::optional<std::uint32_t> queueUid);
};

} // namespace tervanquil::netfilter
