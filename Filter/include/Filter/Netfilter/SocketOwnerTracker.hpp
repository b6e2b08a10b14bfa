#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Filter/AuditToken.hpp"
#include "Filter/Netfilter/FlowTuple.hpp"

struct bpf_program;

namespace tervanquil::netfilter {

struct SocketOwner {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t startTime = 0; // clock ticks since boot, as /proc/PID/stat field 22
    // The file the process ran as it reached out, as stat() names it.
    ExecutableId executable;
    std::int32_t parentPid = 0;
    std::uint64_t parentStartTime = 0; // as startTime

    bool operator==(const SocketOwner&) const = default;
};

// A cgroup BPF program on connect and sendmsg records socket cookie ->
// process, and the file it runs and its parent, as each socket first
// reaches out (again when another process, or another file, sends on it), so a queued packet's process is
// one map lookup away instead of a /proc scan. A socket of any kind but TCP
// or UDP (a ping or raw socket, which may send without either) is filed as
// it is made, with the process that makes it. The map is an LRU of 65536
// sockets. For TCP a second program, run as the SYN is about to leave, also
// files the process under the connection's addresses and ports in an array
// mapped into our memory. Detached when destroyed.
class SocketOwnerTracker {
public:
    // Whether this build carries the program at all.
    static bool built();

    // The cgroup v2 hierarchy: its mount point in this mount namespace, or
    // else where the first process's mounts put it, under that process's
    // root; nothing when neither is.
    static std::optional<std::filesystem::path> cgroupRoot(const std::filesystem::path& proc = "/proc");

    // Loads the program and attaches it to the cgroup directory (the root to
    // see every process). It records only sockets of the calling thread's
    // network namespace: a flow elsewhere may have the same addresses and
    // ports. Throws NetfilterError when the build lacks it or the kernel
    // refuses (no BPF, no privilege, no cgroup v2, no way to tell
    // namespaces apart).
    explicit SocketOwnerTracker(const std::filesystem::path& cgroup);
    ~SocketOwnerTracker();
    SocketOwnerTracker(const SocketOwnerTracker&) = delete;
    SocketOwnerTracker& operator=(const SocketOwnerTracker&) = delete;

    std::optional<SocketOwner> owner(std::uint64_t cookie) const;

    // A device number as the kernel keeps it (major << 20 | minor) in
    // stat()'s encoding.
    static std::uint64_t statDevice(std::uint32_t kernelDevice);

    // The process of a TCP connection whose SYN is on its way, read from
    // memory shared with the program: no system call. Nothing when the
    // program has not seen it (or a later connection took its slot), and
    // for anything but TCP; then owner() by cookie is the way. `cookie`,
    // when given, receives the connecting socket's cookie, also where the
    // firewall filed a socket of no known process (then nothing else).
    // `synSequence`, for a SYN, is its sequence number: the slot answers
    // only when it holds that very SYN's filing, not that of a socket that
    // took the same addresses and ports since (then synSender() tells).
    std::optional<SocketOwner> connecting(const FlowTuple& flow, std::uint64_t* cookie = nullptr,
                                          std::optional<std::uint32_t> synSequence = {}) const;

    // The socket that sent a SYN the firewall queued through its record of
    // TCP senders, by the SYN's addresses, ports and sequence number: its
    // cookie, read from memory shared with the program. Nothing when the
    // SYN was not filed, or a later SYN took its place in the record.
    std::optional<std::uint64_t> synSender(const FlowTuple& flow, std::uint32_t sequence) const;
    // Whether connecting() and synSender() can read the program's records:
    // without them a SYN's socket is found by its addresses and ports.
    bool recordsSyns() const;

    // The process of a UDP datagram whose socket is closed already (a
    // process that sent once and ended), by its family, local port and
    // remote address and port: filed as an unconnected socket sends and as
    // a connected one is closed. Nothing for anything but UDP.
    std::optional<SocketOwner> sentFrom(const FlowTuple& flow) const;

    // Files the socket a UDP flow (or a flow of any protocol but TCP) is
    // decided for (its cookie; 0 when the socket is gone, or while a verdict
    // is on its way to the connection mark), for the firewall's match, once
    // the verdict is in the connection mark.
    void decidedUdp(const FlowTuple& flow, std::uint64_t cookie) const;
    // Files `cookie` for the flow where no socket is filed for it: whether
    // the flow is now filed for that socket (also where it was already).
    // One system call where nothing was filed.
    bool decidedUdpIfFree(const FlowTuple& flow, std::uint64_t cookie) const;

    // The socket that sent a packet the firewall queued through its record
    // match (any protocol but TCP), from the packet's bytes as the queue
    // copied them, from the IP header on: its cookie, 0 for a packet without
    // a socket. Nothing when the packet was not filed, or when another
    // socket sent a packet the same byte for byte that was filed with it:
    // then nobody can tell which socket sent it. Each filing answers once.
    // `decided`, when given, tells whether the packet (or one the same byte
    // for byte filed with it) was queued because its flow's connection mark
    // held a verdict already. From one thread at a time.
    std::optional<std::uint64_t> sender(std::span<const std::uint8_t> packet, bool* decided = nullptr);
    // Where the firewall's record match is pinned, beside the match of
    // another socket's datagrams; nothing when it cannot be (pinProblem()
    // says why).
    std::optional<std::filesystem::path> senderRecord();
    // Where the firewall's record of a queued TCP packet's socket is pinned,
    // beside the match of another socket's datagrams: it files the socket
    // for connecting() under the packet's own addresses and ports wherever
    // the slot holds another (a routing header sends a socket's packets
    // elsewhere than it connected to). Nothing when it cannot be pinned.
    std::optional<std::filesystem::path> tcpSenderRecord();
    // Where the firewall's match of a TCP packet that carries other
    // addresses or ports than its socket's is pinned (filed as above);
    // nothing when it cannot be.
    std::optional<std::filesystem::path> tcpElsewhereMatch();
    // The same match for the packets of a socket that no program holds any
    // more (closed, while the kernel still sends what was written on it),
    // leaving alone the kernel's own sockets that answer for a connection.
    std::optional<std::filesystem::path> tcpUnheldElsewhereMatch();
    // The digest the record match files a packet under; 0 for no packet.
    static std::uint64_t packetDigest(std::span<const std::uint8_t> packet);
    // Where the firewall's match of datagrams from another socket than
    // their flow's is pinned: in /sys/fs/bpf, or on a BPF file system of its
    // own where none is mounted there, made on first use and taken away with
    // the tracker. Nothing when it cannot be made; then pinProblem() says
    // why, in words for the administrator.
    std::optional<std::filesystem::path> udpSocketMatch();
    const std::string& pinProblem() const { return pinProblem_; }

    // Takes away the pins and BPF file systems that trackers of processes
    // no longer running left (a filter killed, or ended by a signal it did
    // not catch): only those named as a tracker names them, with the pid
    // and start time of a process that is gone. Call it once the rules in
    // force no longer name them: the legacy tables look every pin up again
    // whenever any program replaces them. What it took away.
    static std::vector<std::filesystem::path> clearLeftovers(
        const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

private:
    std::optional<std::filesystem::path> pinBeside(bpf_program* program, const char* suffix, const char* what,
                                                   std::filesystem::path& pinned);
    struct Program;
    std::unique_ptr<Program> program_;
    std::filesystem::path pin_;      // empty until pinned
    std::filesystem::path ownMount_; // our own BPF file system, when the pin is there
    std::filesystem::path senderPin_; // empty until pinned
    std::filesystem::path tcpSenderPin_, tcpElsewherePin_, tcpUnheldElsewherePin_;
    std::string pinProblem_;

    // Filings taken from the map whose packets are still to be read: more
    // than one packet was filed under one digest. Forgotten after a while
    // (a packet filed but dropped by a full queue is never read): a packet
    // read later finds nothing, and nothing is not a sender.
    struct Taken {
        std::uint64_t cookie = 0;
        std::uint32_t packets = 0;
        bool unsure = false;
        bool decided = false;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex takenLock_;
    std::unordered_map<std::uint64_t, Taken> taken_;
};

} // namespace tervanquil::netfilter
