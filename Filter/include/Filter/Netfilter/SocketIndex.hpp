#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Filter/Netfilter/ProcSocketScanner.hpp"

namespace tervanquil::netfilter {

// Socket inodes to the processes holding them, for when the BPF program is
// not there. A scan of /proc per flow costs tens of milliseconds on a busy
// machine; the index keeps what earlier scans read, so a flow costs one
// readlink when its socket is known. On a miss only part of /proc is read
// again, most likely owner first: the processes that owned the last sockets,
// each at the fd numbers where its last new sockets turned up and then where
// it held sockets, then the few pids after the newest seen (a program just
// started), then, from a listing of /proc, processes that are new or whose
// number of open files changed since they were last read, then those that
// owned sockets lately, then the rest. The miss is bounded by `limits` like the plain scan, and
// what it reads stays for the flows after it.
class SocketIndex {
public:
    explicit SocketIndex(ScanLimits limits = {}, std::filesystem::path proc = "/proc");
    ~SocketIndex();
    SocketIndex(const SocketIndex&) = delete;
    SocketIndex& operator=(const SocketIndex&) = delete;

    // The pid holding `inode`, among processes of `uid` and root's when
    // `uid` is given.
    std::optional<std::int32_t> owner(std::uint64_t inode, std::optional<uid_t> uid);

    // Why this process cannot find the sockets of other users' processes
    // (their fd folders are their own: listing one takes CAP_DAC_READ_SEARCH,
    // reading its links CAP_SYS_PTRACE); empty when it can.
    static std::string whyOtherUsersAreHidden();

    struct Counters {
        std::size_t hits = 0;           // found in the index, still held
        std::size_t misses = 0;         // needed a partial rescan
        std::size_t processesRead = 0;  // fd directories read, all told
        std::size_t listings = 0;       // times /proc was listed
        std::size_t entries = 0;        // sockets indexed now
    };
    Counters counters() const;

private:
    struct Held {
        std::int32_t pid;
        int fd;
    };
    struct Socket {
        int fd;
        std::uint64_t inode;
    };
    struct Process {
        uid_t uid = 0;
        off_t openFiles = -1;      // the fd directory's size: its count of open files
        std::uint64_t lastOwned = 0; // when a socket was last found here; 0: never
        std::uint64_t seenIn = 0;  // the listing that last saw the process
        std::vector<Socket> sockets; // one per fd
        std::vector<int> newFds;   // where its last new sockets turned up, latest first
    };

    int procDirectory();
    bool stillHeld(const Held& held, std::uint64_t inode);
    std::optional<std::int32_t> rescan(std::uint64_t inode, std::optional<uid_t> uid);
    // Reads again only the fds where the process's last new sockets turned
    // up and where it held sockets: a program that closes a socket and
    // opens the next gets the number back. True when one holds `inode` now.
    bool reused(int procDirectory, std::int32_t pid, Process& process, std::uint64_t inode);
    // Tries the pids after the newest seen; the owner's pid when one of
    // them (or the process it is a thread of) holds `inode`.
    std::optional<std::int32_t> probeNewPids(int procDirectory, std::uint64_t inode, std::optional<uid_t> uid,
                                             std::uint64_t now, std::size_t& read,
                                             std::chrono::steady_clock::time_point deadline);
    // Reads the process's fd directory afresh; true when it holds `inode`.
    // `gone`, when given, tells whether the process has exited.
    bool read(int procDirectory, std::int32_t pid, Process& process, std::uint64_t inode, bool* gone = nullptr);
    // Files `inode` as the socket at `fd`, in place of the one there before.
    void file(std::int32_t pid, Process& process, int fd, std::uint64_t inode);
    void foundAt(Process& process, int fd);
    void forget(std::int32_t pid, Process& process);

    const ScanLimits limits_;
    const std::filesystem::path proc_;
    int procDirectory_ = -1; // kept open: every miss and hit reads under it
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Held> sockets_;
    std::unordered_map<std::int32_t, Process> processes_;
    std::uint64_t listings_ = 0; // counts misses and hits alike: an order, not a clock
    // The latest pid known to be handed out: of the last new process found
    // to own a socket, or the highest in the first listing.
    std::int32_t newestPid_ = 0;
    Counters counters_;
};

} // namespace tervanquil::netfilter
