#include "Filter/Netfilter/SocketOwnerTracker.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#if TERVANQUIL_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "socket_owner.skel.h"
#endif

namespace tervanquil::netfilter {

namespace {

// Where the firewall's matches are pinned: the machine's BPF file system,
// else one of the filter's own mounted in a directory under a base. Each name
// carries its maker's pid and start time (its owner tag).
constexpr const char* bpfFileSystem = "/sys/fs/bpf";
constexpr const char* pinPrefix = "tervanquil-filter-udp-match-";
constexpr const char* mountPrefix = "tervanquil-filter-bpf-";
constexpr const char* mountBases[] = {"/run", "/tmp"};

// "PID-START": a pid alone comes back for another process.
std::string ownerTag() {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "-" + std::to_string(processStartTime(pid).value_or(0));
}

// Whether `name` starts with `prefix` and an owner tag of a process that
// no longer runs. Anything else (another name, a tag that does not read,
// a process still there) is kept.
bool leftBehind(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    std::uint32_t started = 0;
    auto read = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (read.ec != std::errc() || pid <= 0 || read.ptr == name.data() + name.size() || *read.ptr != '-') return false;
    const auto end = name.data() + name.size();
    read = std::from_chars(read.ptr + 1, end, started);
    if (read.ec != std::errc() || (read.ptr != end && *read.ptr != '-' && *read.ptr != '.')) return false;
    return processStartTime(pid) != started;
}

} // namespace

#if TERVANQUIL_HAVE_BPF

namespace {

// Mirrors struct socket_owner of the BPF program.
struct RecordedOwner {
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint64_t startBoottime;
    std::uint64_t exeInode;
    std::uint32_t exeDevice;
    std::uint32_t parentPid;
    std::uint64_t parentStartBoottime;
};
static_assert(sizeof(RecordedOwner) == 40);

// Mirrors struct tuple_owner, TUPLE_SLOTS and SLOT_WAYS of the BPF program.
struct TupleOwner {
    std::uint32_t seq;
    std::uint32_t family;
    std::uint32_t local[4];
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint32_t exeDevice;
    std::uint64_t startBoottime;
    std::uint64_t exeInode;
    std::uint32_t parentPid;
    std::uint32_t sequence;
    std::uint64_t parentStartBoottime;
    std::uint64_t cookie;
    std::uint64_t filed;
};
static_assert(sizeof(TupleOwner) == 104);

// Mirrors struct syn_sender and SYN_SLOTS of the BPF program; its slots go
// in pairs as the tuples' do.
struct SynSender {
    std::uint64_t cookie;
    std::uint64_t check;
    std::uint64_t filed;
};
static_assert(sizeof(SynSender) == 24);
constexpr std::uint32_t synSlots = 16384;

// Mirrors struct udp_key of the BPF program.
struct UdpKey {
    std::uint32_t family;
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
};
static_assert(sizeof(UdpKey) == 24);

// Mirrors struct udp_flow of the BPF program.
struct UdpFlow {
    std::uint32_t family;
    std::uint32_t local[4];
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint32_t protocol;
};
static_assert(sizeof(UdpFlow) == 44);

// Mirrors struct sender of the BPF program.
struct Sender {
    std::uint64_t cookie;
    std::uint64_t state;   // packets filed, and in the high half those of another socket
    std::uint64_t decided; // one came by the match of a flow whose mark holds a verdict
};
static_assert(sizeof(Sender) == 24);

// A filing whose packets are not read within this time is forgotten.
constexpr std::chrono::seconds takenLifetime{10};
constexpr std::size_t takenMost = 4096;
constexpr std::uint32_t tupleSlots = 16384;
constexpr std::uint32_t slotWays = 2;

// The flow's family, addresses (as on the wire) and ports into a key laid
// out as the BPF program's.
template <class Key>
void fillFlow(Key& key, const FlowTuple& flow) {
    key.family = static_cast<std::uint32_t>(flow.family);
    std::memcpy(key.local, flow.local.data(), flow.family == AF_INET ? 4 : 16);
    std::memcpy(key.remote, flow.remote.data(), flow.family == AF_INET ? 4 : 16);
    key.localPort = flow.localPort;
    key.remotePort = flow.remotePort;
}

// The program's tuple_hash(), over the same words.
std::uint32_t tupleHash(const TupleOwner& t) {
    std::uint32_t h = t.family * 0x9e3779b1u;
    for (int i = 0; i < 4; ++i) {
        h = (h ^ t.local[i]) * 0x01000193u;
        h = (h ^ t.remote[i]) * 0x01000193u;
    }
    h = (h ^ ((static_cast<std::uint32_t>(t.localPort) << 16) | t.remotePort)) * 0x01000193u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

// The first of the pair of slots the program files the tuple in.
std::uint32_t tuplePair(const TupleOwner& t) { return (tupleHash(t) & (tupleSlots / slotWays - 1)) * slotWays; }

std::uint64_t ticksFromNanoseconds(std::uint64_t nanoseconds) {
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return nanoseconds / (1'000'000'000ull / static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
}

template <class Recorded>
SocketOwner ownerFrom(const Recorded& recorded) {
    SocketOwner owner;
    owner.pid = static_cast<std::int32_t>(recorded.pid);
    owner.uid = recorded.uid;
    owner.startTime = ticksFromNanoseconds(recorded.startBoottime);
    // A process without memory of its own (a kernel thread) runs no file.
    if (recorded.exeInode != 0)
        owner.executable = {SocketOwnerTracker::statDevice(recorded.exeDevice), recorded.exeInode};
    owner.parentPid = static_cast<std::int32_t>(recorded.parentPid);
    owner.parentStartTime = ticksFromNanoseconds(recorded.parentStartBoottime);
    return owner;
}

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// The network namespace of the calling thread: the one whose packets the
// daemon queues and whose sockets sock_diag shows it.
std::uint64_t ownNetworkNamespace() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw NetfilterError(systemMessage("No socket to learn this network namespace from", errno));
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    const int result = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size);
    const int error = errno;
    ::close(fd);
    // Without it the program would mix the flows of every namespace.
    if (result != 0 || cookie == 0)
        throw NetfilterError(systemMessage(
            "The kernel does not name a socket's network namespace (SO_NETNS_COOKIE), so the socket owner BPF "
            "program could not tell the flows of other namespaces apart",
            result != 0 ? error : EINVAL));
    return cookie;
}

} // namespace

struct SocketOwnerTracker::Program {
    socket_owner_bpf* skeleton = nullptr;
    int cgroupFd = -1;
    static constexpr int count = 7;
    bpf_link* links[count] = {};
    const TupleOwner* tuples = nullptr; // tupleSlots entries, read only
    const SynSender* syns = nullptr;    // synSlots entries, read only

    ~Program() {
        for (auto* link : links)
            if (link) bpf_link__destroy(link);
        if (tuples) ::munmap(const_cast<TupleOwner*>(tuples), sizeof(TupleOwner) * tupleSlots);
        if (syns) ::munmap(const_cast<SynSender*>(syns), sizeof(SynSender) * synSlots);
        if (skeleton) socket_owner_bpf__destroy(skeleton);
        if (cgroupFd >= 0) ::close(cgroupFd);
    }
};

bool SocketOwnerTracker::built() { return true; }

namespace {

// The kernel fills an LRU map's free list when it makes the map, which
// takes the larger ones tens of milliseconds each, and libbpf makes them
// one after the other as it loads: they are made side by side here, while
// nothing else waits, and handed to libbpf, which then only loads the
// programs. A map that cannot be made here is made by libbpf as before.
void makeMapsSideBySide(socket_owner_bpf& skeleton) {
    bpf_map* const maps[] = {skeleton.maps.socket_owners, skeleton.maps.udp_owners, skeleton.maps.udp_deciders,
                             skeleton.maps.senders};
    std::vector<std::future<int>> made;
    for (bpf_map* map : maps) {
        made.push_back(std::async(std::launch::async, [map] {
            LIBBPF_OPTS(bpf_map_create_opts, options, .map_flags = bpf_map__map_flags(map));
            return bpf_map_create(bpf_map__type(map), bpf_map__name(map), bpf_map__key_size(map),
                                  bpf_map__value_size(map), bpf_map__max_entries(map), &options);
        }));
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        const int fd = made[i].get();
        if (fd < 0) continue;
        // libbpf keeps a duplicate of its own.
        bpf_map__reuse_fd(maps[i], fd);
        ::close(fd);
    }
}

} // namespace

SocketOwnerTracker::SocketOwnerTracker(const std::filesystem::path& cgroup) : program_(std::make_unique<Program>()) {
    // libbpf prints its own diagnostics to stderr; the error we throw says
    // enough, and the daemon's log is the place for it.
    libbpf_set_print([](libbpf_print_level, const char*, va_list) { return 0; });
    program_->cgroupFd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (program_->cgroupFd < 0)
        throw NetfilterError(systemMessage("The cgroup " + cgroup.string() + " cannot be opened", errno));
    const std::uint64_t filtered = ownNetworkNamespace();
    program_->skeleton = socket_owner_bpf__open();
    if (program_->skeleton == nullptr)
        throw NetfilterError(systemMessage("The socket owner BPF program cannot be opened", errno));
    program_->skeleton->rodata->filtered_netns = filtered;
    makeMapsSideBySide(*program_->skeleton);
    // A kernel whose cgroup programs cannot learn a socket's namespace
    // refuses the program here.
    if (const int error = socket_owner_bpf__load(program_->skeleton); error != 0)
        throw NetfilterError(systemMessage("The socket owner BPF program cannot be loaded", -error));
    bpf_program* programs[Program::count] = {
        program_->skeleton->progs.connect4,    program_->skeleton->progs.connect6,
        program_->skeleton->progs.sendmsg4,    program_->skeleton->progs.sendmsg6,
        program_->skeleton->progs.tcp_connect, program_->skeleton->progs.udp_release,
        program_->skeleton->progs.socket_created};
    for (int i = 0; i < Program::count; ++i) {
        // A link leaves the cgroup's other programs in place and goes away
        // with this process, so a crashed daemon leaves nothing behind.
        program_->links[i] = bpf_program__attach_cgroup(programs[i], program_->cgroupFd);
        if (program_->links[i] == nullptr)
            throw NetfilterError(systemMessage("The socket owner BPF program cannot be attached to " + cgroup.string(),
                                               errno));
    }
    // Without the mapping, TCP takes the same way as UDP.
    void* tuples = ::mmap(nullptr, sizeof(TupleOwner) * tupleSlots, PROT_READ, MAP_SHARED,
                          bpf_map__fd(program_->skeleton->maps.tcp_owners), 0);
    if (tuples != MAP_FAILED) program_->tuples = static_cast<const TupleOwner*>(tuples);
    void* syns = ::mmap(nullptr, sizeof(SynSender) * synSlots, PROT_READ, MAP_SHARED,
                        bpf_map__fd(program_->skeleton->maps.syn_senders), 0);
    if (syns != MAP_FAILED) program_->syns = static_cast<const SynSender*>(syns);
}

bool SocketOwnerTracker::recordsSyns() const { return program_->tuples && program_->syns; }

std::optional<SocketOwner> SocketOwnerTracker::connecting(const FlowTuple& flow, std::uint64_t* cookie,
                                                          std::optional<std::uint32_t> synSequence) const {
    if (!program_->tuples || flow.protocol != IPPROTO_TCP) return std::nullopt;
    TupleOwner wanted{};
    fillFlow(wanted, flow);
    // The program files a tuple in one slot of its pair; should two
    // writers have filed it at once, the one filed later is the one.
    std::optional<TupleOwner> found;
    const std::uint32_t pair = tuplePair(wanted);
    for (std::uint32_t way = 0; way < slotWays; ++way) {
        const TupleOwner& slot = program_->tuples[pair + way];
        // A slot being written, or written again while we read, is a miss:
        // it may be taking these very addresses and ports.
        const std::uint32_t before = __atomic_load_n(&slot.seq, __ATOMIC_ACQUIRE);
        if (before & 1) return std::nullopt;
        TupleOwner seen;
        std::memcpy(&seen, &slot, sizeof seen);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&slot.seq, __ATOMIC_RELAXED) != before) return std::nullopt;
        if (seen.family != wanted.family || std::memcmp(seen.local, wanted.local, sizeof seen.local) != 0 ||
            std::memcmp(seen.remote, wanted.remote, sizeof seen.remote) != 0 || seen.localPort != wanted.localPort ||
            seen.remotePort != wanted.remotePort)
            continue;
        if (!found || seen.filed > found->filed) found = seen;
    }
    if (!found) return std::nullopt;
    const TupleOwner& seen = *found;
    // Another SYN on these addresses and ports was queued since: a socket
    // that took them once this SYN's was closed.
    if (synSequence && seen.sequence != *synSequence) return std::nullopt;
    if (cookie) *cookie = seen.cookie;
    // Filed by the firewall's record for a socket of no known process.
    if (seen.pid == 0) return std::nullopt;
    return ownerFrom(seen);
}

std::optional<std::uint64_t> SocketOwnerTracker::synSender(const FlowTuple& flow, std::uint32_t sequence) const {
    if (!program_->syns || flow.protocol != IPPROTO_TCP) return std::nullopt;
    TupleOwner wanted{};
    fillFlow(wanted, flow);
    // The program's syn_key().
    const std::uint64_t key =
        ((static_cast<std::uint64_t>(tupleHash(wanted)) << 32) | sequence) * 0x9e3779b97f4a7c15ull;
    const std::uint32_t pair = (static_cast<std::uint32_t>(key >> 32) & (synSlots / slotWays - 1)) * slotWays;
    for (std::uint32_t way = 0; way < slotWays; ++way) {
        const SynSender& slot = program_->syns[pair + way];
        // Each word is written whole; the two may be of different filings
        // while one is written, and then they do not check out.
        const std::uint64_t cookie = __atomic_load_n(&slot.cookie, __ATOMIC_RELAXED);
        const std::uint64_t check = __atomic_load_n(&slot.check, __ATOMIC_RELAXED);
        if (cookie != 0 && (cookie ^ key) == check) return cookie;
    }
    return std::nullopt;
}

std::optional<SocketOwner> SocketOwnerTracker::owner(std::uint64_t cookie) const {
    RecordedOwner recorded{};
    if (bpf_map__lookup_elem(program_->skeleton->maps.socket_owners, &cookie, sizeof cookie, &recorded,
                             sizeof recorded, 0) != 0)
        return std::nullopt;
    return ownerFrom(recorded);
}

void SocketOwnerTracker::decidedUdp(const FlowTuple& flow, std::uint64_t cookie) const {
    UdpFlow key{};
    fillFlow(key, flow);
    key.protocol = flow.protocol;
    auto* deciders = program_->skeleton->maps.udp_deciders;
    // Not filed, the flow's every datagram is decided again: never let
    // through on another socket's verdict.
    if (cookie == 0)
        bpf_map__delete_elem(deciders, &key, sizeof key, 0);
    else
        bpf_map__update_elem(deciders, &key, sizeof key, &cookie, sizeof cookie, BPF_ANY);
}

bool SocketOwnerTracker::decidedUdpIfFree(const FlowTuple& flow, std::uint64_t cookie) const {
    if (cookie == 0) return false;
    UdpFlow key{};
    fillFlow(key, flow);
    key.protocol = flow.protocol;
    auto* deciders = program_->skeleton->maps.udp_deciders;
    if (bpf_map__update_elem(deciders, &key, sizeof key, &cookie, sizeof cookie, BPF_NOEXIST) == 0) return true;
    std::uint64_t filed = 0;
    return bpf_map__lookup_elem(deciders, &key, sizeof key, &filed, sizeof filed, 0) == 0 && filed == cookie;
}

std::optional<std::filesystem::path> SocketOwnerTracker::udpSocketMatch() {
    if (!pin_.empty()) return pin_;
    // Pinned for as long as the rules that name it may be in: the legacy
    // tables look it up again whenever any program replaces them. In the
    // machine's BPF file system, or, where there is none, on a BPF file
    // system of our own; either way under a name that tells whose it is, so
    // that a later start knows a pin or mount its maker left behind.
    auto* program = program_->skeleton->progs.udp_other_socket;
    const std::string owner = ownerTag();
    std::string why;
    struct statfs mounted {};
    if (::statfs(bpfFileSystem, &mounted) == 0 && mounted.f_type == BPF_FS_MAGIC) {
        // A BPF file system refuses names with a dot.
        const std::string pin = std::string(bpfFileSystem) + "/" + pinPrefix + owner;
        ::unlink(pin.c_str());
        const int error = bpf_program__pin(program, pin.c_str());
        if (error == 0) {
            pinProblem_.clear();
            return pin_ = pin;
        }
        why = std::string("it cannot be pinned in ") + bpfFileSystem + " (" + std::strerror(-error) + ")";
    } else {
        why = std::string(bpfFileSystem) + " holds no BPF file system";
    }
    std::string mountFailure;
    for (const char* base : mountBases) {
        std::string directory = std::string(base) + "/" + mountPrefix + owner + ".XXXXXX";
        if (::mkdtemp(directory.data()) == nullptr) {
            if (mountFailure.empty()) mountFailure = std::string("no directory for it in ") + base + " (" +
                                                     std::strerror(errno) + ")";
            continue;
        }
        const std::string pin = directory + "/udp-other-socket";
        if (::mount("bpf", directory.c_str(), "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") == 0) {
            if (const int error = bpf_program__pin(program, pin.c_str()); error == 0) {
                ownMount_ = directory;
                pinProblem_.clear();
                return pin_ = pin;
            } else if (mountFailure.empty()) {
                mountFailure = std::string("it cannot be pinned there (") + std::strerror(-error) + ")";
            }
            ::umount2(directory.c_str(), MNT_DETACH);
        } else if (mountFailure.empty() || errno == EPERM) {
            mountFailure = errno == EPERM ? "mounting one needs CAP_SYS_ADMIN, which the filter lacks"
                                          : std::string("it cannot be mounted (") + std::strerror(errno) + ")";
        }
        ::rmdir(directory.c_str());
    }
    pinProblem_ = why + ", and no BPF file system of the filter's own can take it: " + mountFailure;
    return std::nullopt;
}

std::optional<std::filesystem::path> SocketOwnerTracker::pinBeside(bpf_program* program, const char* suffix,
                                                                   const char* what, std::filesystem::path& pinned) {
    if (!pinned.empty()) return pinned;
    // Where the UDP match is, so all go with it (and the test harness that
    // cleans up after a killed daemon finds them all).
    const auto beside = udpSocketMatch();
    if (!beside) return std::nullopt;
    // A BPF file system refuses names with a dot.
    std::string name = beside->filename().string();
    std::replace(name.begin(), name.end(), '.', '-');
    const std::string pin = (beside->parent_path() / (name + suffix)).string();
    ::unlink(pin.c_str());
    if (const int error = bpf_program__pin(program, pin.c_str()); error != 0) {
        pinProblem_ = std::string(what) + " cannot be pinned at " + pin + " (" + std::strerror(-error) + ")";
        return std::nullopt;
    }
    return pinned = pin;
}

std::optional<std::filesystem::path> SocketOwnerTracker::senderRecord() {
    return pinBeside(program_->skeleton->progs.record_sender, "-sender", "the record of senders", senderPin_);
}

std::optional<std::filesystem::path> SocketOwnerTracker::tcpSenderRecord() {
    return pinBeside(program_->skeleton->progs.tcp_sender, "-tcp-sender", "the record of TCP senders",
                     tcpSenderPin_);
}

std::optional<std::filesystem::path> SocketOwnerTracker::tcpElsewhereMatch() {
    return pinBeside(program_->skeleton->progs.tcp_elsewhere, "-tcp-elsewhere",
                     "the match of TCP packets that leave their socket's connection", tcpElsewherePin_);
}

std::optional<std::filesystem::path> SocketOwnerTracker::tcpUnheldElsewhereMatch() {
    return pinBeside(program_->skeleton->progs.tcp_unheld_elsewhere, "-tcp-unheld-elsewhere",
                     "the match of TCP packets of closed sockets that leave their connection",
                     tcpUnheldElsewherePin_);
}

std::optional<std::uint64_t> SocketOwnerTracker::sender(std::span<const std::uint8_t> packet, bool* decided) {
    if (decided) *decided = false;
    const std::uint64_t digest = packetDigest(packet);
    if (digest == 0) return std::nullopt;
    Sender filed{};
    const bool found = bpf_map__lookup_and_delete_elem(program_->skeleton->maps.senders, &digest, sizeof digest,
                                                       &filed, sizeof filed, 0) == 0;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(takenLock_);
    auto earlier = taken_.find(digest);
    if (earlier != taken_.end() && earlier->second.until <= now) {
        taken_.erase(earlier);
        earlier = taken_.end();
    }
    // What the map held now, and what was taken from it before for packets
    // still to come: this packet's filing is in one of the two.
    Taken all;
    if (found) {
        all.cookie = filed.cookie;
        all.packets = static_cast<std::uint32_t>(filed.state);
        all.unsure = (filed.state >> 32) != 0;
        all.decided = filed.decided != 0;
    }
    if (earlier != taken_.end()) {
        const Taken& before = earlier->second;
        all.unsure = all.unsure || before.unsure || (all.packets > 0 && before.cookie != all.cookie);
        all.cookie = before.cookie;
        all.packets += before.packets;
        all.decided = all.decided || before.decided;
    }
    if (all.packets == 0) return std::nullopt;
    if (decided) *decided = all.decided;
    if (--all.packets == 0) {
        if (earlier != taken_.end()) taken_.erase(earlier);
    } else {
        all.until = now + takenLifetime;
        if (earlier == taken_.end() && taken_.size() >= takenMost) {
            std::erase_if(taken_, [&](const auto& entry) { return entry.second.until <= now; });
            // Still full: what is forgotten answers nothing, never wrongly.
            if (taken_.size() >= takenMost) taken_.clear();
        }
        taken_[digest] = all;
    }
    if (all.unsure) return std::nullopt;
    return all.cookie;
}

std::optional<SocketOwner> SocketOwnerTracker::sentFrom(const FlowTuple& flow) const {
    if (flow.protocol != IPPROTO_UDP) return std::nullopt;
    UdpKey key{};
    key.family = static_cast<std::uint32_t>(flow.family);
    std::memcpy(key.remote, flow.remote.data(), flow.family == AF_INET ? 4 : 16);
    key.localPort = flow.localPort;
    key.remotePort = flow.remotePort;
    RecordedOwner recorded{};
    if (bpf_map__lookup_elem(program_->skeleton->maps.udp_owners, &key, sizeof key, &recorded, sizeof recorded, 0) !=
        0)
        return std::nullopt;
    return ownerFrom(recorded);
}

#else

struct SocketOwnerTracker::Program {};

bool SocketOwnerTracker::built() { return false; }

SocketOwnerTracker::SocketOwnerTracker(const std::filesystem::path&) {
    throw NetfilterError("This build has no socket owner BPF program (clang or bpftool were missing)");
}

std::optional<SocketOwner> SocketOwnerTracker::owner(std::uint64_t) const { return std::nullopt; }

std::optional<SocketOwner> SocketOwnerTracker::connecting(const FlowTuple&, std::uint64_t*,
                                                          std::optional<std::uint32_t>) const {
    return std::nullopt;
}

std::optional<std::uint64_t> SocketOwnerTracker::synSender(const FlowTuple&, std::uint32_t) const {
    return std::nullopt;
}

bool SocketOwnerTracker::recordsSyns() const { return false; }

std::optional<SocketOwner> SocketOwnerTracker::sentFrom(const FlowTuple&) const { return std::nullopt; }

void SocketOwnerTracker::decidedUdp(const FlowTuple&, std::uint64_t) const {}

bool SocketOwnerTracker::decidedUdpIfFree(const FlowTuple&, std::uint64_t) const { return true; }

std::optional<std::filesystem::path> SocketOwnerTracker::udpSocketMatch() { return std::nullopt; }

std::optional<std::filesystem::path> SocketOwnerTracker::senderRecord() { return std::nullopt; }

std::optional<std::filesystem::path> SocketOwnerTracker::tcpSenderRecord() { return std::nullopt; }

std::optional<std::filesystem::path> SocketOwnerTracker::tcpElsewhereMatch() { return std::nullopt; }

std::optional<std::filesystem::path> SocketOwnerTracker::tcpUnheldElsewhereMatch() { return std::nullopt; }

std::optional<std::uint64_t> SocketOwnerTracker::sender(std::span<const std::uint8_t>, bool* decided) {
    if (decided) *decided = false;
    return std::nullopt;
}

#endif

std::uint64_t SocketOwnerTracker::packetDigest(std::span<const std::uint8_t> packet) {
    // The BPF program's packet_digest(), over the same words.
    constexpr std::size_t digestBytes = 128;
    const std::size_t take = std::min(packet.size(), digestBytes);
    if (take == 0) return 0;
    std::uint64_t words[digestBytes / 8] = {};
    std::memcpy(words, packet.data(), take);
    std::uint64_t h = 0xcbf29ce484222325ull ^ take;
    for (const std::uint64_t word : words) h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
    return h ? h : 1;
}

std::vector<std::filesystem::path> SocketOwnerTracker::clearLeftovers(const std::filesystem::path& mountinfo) {
    std::vector<std::filesystem::path> cleared;
    // Pins in the machine's BPF file system, which only root can write.
    struct statfs mounted {};
    if (::statfs(bpfFileSystem, &mounted) == 0 && mounted.f_type == BPF_FS_MAGIC) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(bpfFileSystem, error)) {
            if (leftBehind(entry.path().filename().string(), pinPrefix) && ::unlink(entry.path().c_str()) == 0)
                cleared.push_back(entry.path());
        }
    }
    // File systems of our own: only what is mounted in this namespace as a
    // BPF file system, which no unprivileged user can mount here, in a
    // directory of ours directly under one of the bases.
    std::ifstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 4, "bpf ") != 0) continue;
        std::istringstream head(line.substr(0, dash));
        std::string field, mountPoint;
        for (int i = 0; i < 5 && head >> field; ++i)
            if (i == 4) mountPoint = field;
        const std::filesystem::path point(mountPoint);
        const auto base = point.parent_path().string();
        if (std::none_of(std::begin(mountBases), std::end(mountBases), [&](const char* b) { return base == b; }) ||
            !leftBehind(point.filename().string(), mountPrefix))
            continue;
        if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            ::rmdir(point.c_str());
            cleared.push_back(point);
        }
    }
    // A directory made for one whose maker died before it mounted: empty.
    for (const char* base : mountBases) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
            struct stat status {};
            if (leftBehind(entry.path().filename().string(), mountPrefix) &&
                ::lstat(entry.path().c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
                ::rmdir(entry.path().c_str()) == 0)
                cleared.push_back(entry.path());
        }
    }
    return cleared;
}

SocketOwnerTracker::~SocketOwnerTracker() {
    for (const auto* pinned : {&senderPin_, &tcpSenderPin_, &tcpElsewherePin_, &tcpUnheldElsewherePin_})
        if (!pinned->empty()) ::unlink(pinned->c_str());
    if (!pin_.empty()) ::unlink(pin_.c_str());
    if (ownMount_.empty()) return;
    ::umount2(ownMount_.c_str(), MNT_DETACH);
    ::rmdir(ownMount_.c_str());
}

std::uint64_t SocketOwnerTracker::statDevice(std::uint32_t kernelDevice) {
    return makedev(kernelDevice >> 20, kernelDevice & 0xfffff);
}

namespace {

bool isCgroup2(const std::filesystem::path& path) {
    struct statfs status {};
    return ::statfs(path.c_str(), &status) == 0 && status.f_type == CGROUP2_SUPER_MAGIC;
}

// The first cgroup v2 mount point in a mount table ("... mount-point
// options - fstype source super-options" per line), seen from `root`, that
// really is one there.
std::optional<std::filesystem::path> cgroup2MountIn(const std::filesystem::path& mountinfo,
                                                    const std::filesystem::path& root) {
    std::ifstream mounts(mountinfo);
    std::string line;
    while (std::getline(mounts, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string field, mountPoint;
        for (int i = 0; i < 5 && head >> field; ++i)
            if (i == 4) mountPoint = field;
        if (mountPoint.empty() || mountPoint.front() != '/') continue;
        const auto path = root / std::filesystem::path(mountPoint).relative_path();
        if (isCgroup2(path)) return path;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> SocketOwnerTracker::cgroupRoot(const std::filesystem::path& proc) {
    if (auto here = cgroup2MountIn(proc / "self/mountinfo", "/")) return here;
    // A daemon in a mount namespace of its own (`ip netns exec` mounts a
    // fresh /sys without cgroups) still reaches the hierarchy through the
    // root of the first process, wherever its mounts put it (a hybrid
    // layout has it at /sys/fs/cgroup/unified).
    const auto init = proc / "1/root";
    if (auto there = cgroup2MountIn(proc / "1/mountinfo", init)) return there;
    if (isCgroup2(init / "sys/fs/cgroup")) return init / "sys/fs/cgroup";
    return std::nullopt;
}

} // namespace tervanquil::netfilter
