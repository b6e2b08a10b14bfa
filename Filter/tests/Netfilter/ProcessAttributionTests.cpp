#include "Filter/AuditToken.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/ProcSocketScanner.hpp"
#include "Filter/Netfilter/ProcessAttribution.hpp"
#include "Filter/Netfilter/SocketDiag.hpp"
#include "Filter/Netfilter/SocketIndex.hpp"
#include "Filter/Netfilter/SocketOwnerTracker.hpp"
#include "Filter/Netfilter/StartTimeCache.hpp"

#include "NamespaceFixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

namespace {

sockaddr_storage loopback(int family, std::uint16_t port) {
    return socketAddress(family, family == AF_INET ? "127.0.0.1" : "::1", port);
}

// A server socket on loopback: listening for TCP, bound for UDP.
Fd server(int family, int type) {
    Fd socket(::socket(family, type | SOCK_CLOEXEC, 0));
    auto address = loopback(family, 0);
    EXPECT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeOf(family)), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(socket.fd, 8), 0);
    }
    return socket;
}

// A client that reaches the server: TCP connects, UDP sends one datagram
// without connecting (the case the kernel's lookup treats differently).
Fd client(int family, int type, std::uint16_t serverPort) {
    Fd socket(::socket(family, type | SOCK_CLOEXEC, 0));
    auto address = loopback(family, serverPort);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeOf(family)), 0);
    } else {
        EXPECT_EQ(::sendto(socket.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeOf(family)), 1);
    }
    return socket;
}

FlowTuple tupleOf(int family, int type, std::uint16_t clientPort, std::uint16_t serverPort) {
    FlowTuple flow;
    flow.family = family;
    flow.protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    if (family == AF_INET) {
        const std::uint32_t address = htonl(INADDR_LOOPBACK);
        std::memcpy(flow.local.data(), &address, 4);
        std::memcpy(flow.remote.data(), &address, 4);
    } else {
        std::memcpy(flow.local.data(), &in6addr_loopback, 16);
        std::memcpy(flow.remote.data(), &in6addr_loopback, 16);
    }
    flow.localPort = clientPort;
    flow.remotePort = serverPort;
    return flow;
}

SocketInfo expectedInfo(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size);
    return SocketInfo{status.st_ino, static_cast<std::uint32_t>(geteuid()), cookie};
}

struct Kind {
    const char* name;
    int family;
    int type;
};
const Kind kinds[] = {
    {"TCP/IPv4", AF_INET, SOCK_STREAM},
    {"UDP/IPv4", AF_INET, SOCK_DGRAM},
    {"TCP/IPv6", AF_INET6, SOCK_STREAM},
    {"UDP/IPv6", AF_INET6, SOCK_DGRAM},
};

// Root runs the socket tests in a namespace of their own; others use the
// loopback they have.
struct MaybeNamespace {
    std::unique_ptr<NetworkNamespace> space;
    std::unique_ptr<NetworkNamespace::Entered> entered;
    MaybeNamespace() {
        std::string whyNot;
        space = NetworkNamespace::create(whyNot);
        if (space) entered = std::make_unique<NetworkNamespace::Entered>(*space);
    }
    ~MaybeNamespace() { entered.reset(); }
};

} // namespace

TEST(SocketDiag, FindsTheExactSocketOfAFlow) {
    MaybeNamespace space;
    SocketDiag diag;
    for (const auto& kind : kinds) {
        Fd listener = server(kind.family, kind.type);
        const auto serverPort = localPort(listener.fd);
        auto socket = std::make_optional(client(kind.family, kind.type, serverPort));
        const auto clientPort = localPort(socket->fd);
        const auto flow = tupleOf(kind.family, kind.type, clientPort, serverPort);

        const auto found = diag.lookup(flow);
        ASSERT_TRUE(found) << kind.name;
        EXPECT_EQ(*found, expectedInfo(socket->fd)) << kind.name;

        auto otherPort = flow;
        otherPort.remotePort = static_cast<std::uint16_t>(serverPort + 1);
        if (kind.type == SOCK_STREAM) {
            EXPECT_FALSE(diag.lookup(otherPort)) << kind.name;
        }
        socket.reset();
        EXPECT_FALSE(diag.lookup(flow)) << kind.name << ": closed";
    }
}

TEST(SocketDiag, FindsADualStackSocketBehindAnIPv4Packet) {
    // Many applications open IPv6 sockets and reach IPv4 hosts through
    // mapped addresses; the packet queued is plain IPv4.
    MaybeNamespace space;
    SocketDiag diag;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        Fd listener = server(AF_INET, type);
        const auto serverPort = localPort(listener.fd);
        Fd socket(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
        auto mapped = socketAddress(AF_INET6, "::ffff:127.0.0.1", serverPort);
        if (type == SOCK_STREAM) {
            ASSERT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr*>(&mapped), sizeof(sockaddr_in6)), 0);
        } else {
            ASSERT_EQ(::sendto(socket.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&mapped), sizeof(sockaddr_in6)), 1);
        }
        const auto found = diag.lookup(tupleOf(AF_INET, type, localPort(socket.fd), serverPort));
        ASSERT_TRUE(found) << (type == SOCK_STREAM ? "TCP" : "UDP");
        EXPECT_EQ(*found, expectedInfo(socket.fd)) << (type == SOCK_STREAM ? "TCP" : "UDP");
    }
}

TEST(ProcSocketScanner, FindsTheProcessWithinItsLimits) {
    MaybeNamespace space;
    Fd listener = server(AF_INET, SOCK_STREAM);
    Fd socket = client(AF_INET, SOCK_STREAM, localPort(listener.fd));
    const auto inode = expectedInfo(socket.fd).inode;

    ScanLimits generous;
    generous.time = std::chrono::seconds(10); // a busy test machine must not fail the scan
    EXPECT_EQ(findSocketOwner(inode, geteuid(), generous), getpid());
    EXPECT_EQ(findSocketOwner(inode, std::nullopt, generous), getpid());
    EXPECT_FALSE(findSocketOwner(inode, geteuid() + 1)) << "only processes of the socket's uid are read";
    ScanLimits noProcesses;
    noProcesses.processes = 0;
    EXPECT_FALSE(findSocketOwner(inode, geteuid(), noProcesses));
    ScanLimits noTime;
    noTime.time = std::chrono::microseconds(0);
    EXPECT_FALSE(findSocketOwner(inode, geteuid(), noTime));
    EXPECT_FALSE(findSocketOwner(inode + 1'000'000'000ull, geteuid(), generous));
}

TEST(ProcessAttribution, WithoutBpfScansForTheOwnProcess) {
    MaybeNamespace space;
    ProcessAttribution::Options options;
    options.useBpf = false;
    options.fallback.time = std::chrono::seconds(10); // a busy test machine must not fail the scan
    ProcessAttribution attribution(options);
    ASSERT_TRUE(attribution.usesSocketDiag()) << attribution.degraded();
    EXPECT_FALSE(attribution.usesBpf());
    for (const auto& kind : kinds) {
        Fd listener = server(kind.family, kind.type);
        const auto serverPort = localPort(listener.fd);
        Fd socket = client(kind.family, kind.type, serverPort);
        const auto found = attribution.attribute(tupleOf(kind.family, kind.type, localPort(socket.fd), serverPort));
        ASSERT_TRUE(found) << kind.name;
        EXPECT_EQ(*found, (Attribution{getpid(), *processStartTime(getpid()), static_cast<std::uint32_t>(geteuid()), {},
                                        0, 0}))
            << kind.name;
        EXPECT_EQ(found->token(), AuditToken::make(getpid(), *processStartTime(getpid())));
        // Another user's packet on the same addresses and ports (its socket
        // took them beside this one, or goes elsewhere by a routing header)
        // is not this socket's, nor anybody's the lookup can tell.
        const auto tuple = tupleOf(kind.family, kind.type, localPort(socket.fd), serverPort);
        bool unsure = false;
        EXPECT_TRUE(attribution.attribute(tuple, static_cast<std::uint32_t>(geteuid()), nullptr, {}, &unsure))
            << kind.name;
        EXPECT_FALSE(unsure) << kind.name;
        EXPECT_EQ(attribution.attribute(tuple, static_cast<std::uint32_t>(geteuid()) + 1, nullptr, {}, &unsure),
                  std::nullopt)
            << kind.name;
        EXPECT_TRUE(unsure) << kind.name << ": not decided for anybody";
    }
}

namespace {

// A child process in the test cgroup that opens one client per kind, reports
// their ports, and lives until the parent has looked.
struct Child {
    pid_t pid = -1;
    Fd report;
    Fd hold;
};

Child startChild(const TestCgroup& cgroup, const std::uint16_t (&serverPorts)[4]) {
    int reportPipe[2], holdPipe[2];
    EXPECT_EQ(::pipe2(reportPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(holdPipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(reportPipe[0]);
        ::close(holdPipe[1]);
        const int procs = ::open((cgroup.path() / "cgroup.procs").c_str(), O_WRONLY);
        if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(2);
        ::close(procs);
        std::uint16_t ports[4];
        int sockets[4];
        for (int i = 0; i < 4; ++i) {
            sockets[i] = ::socket(kinds[i].family, kinds[i].type, 0);
            auto address = loopback(kinds[i].family, serverPorts[i]);
            const auto* target = reinterpret_cast<sockaddr*>(&address);
            const int result = kinds[i].type == SOCK_STREAM
                                   ? ::connect(sockets[i], target, sizeOf(kinds[i].family))
                                   : static_cast<int>(::sendto(sockets[i], "x", 1, 0, target, sizeOf(kinds[i].family)));
            if (result < 0) ::_exit(3);
            ports[i] = localPort(sockets[i]);
        }
        if (::write(reportPipe[1], ports, sizeof ports) != sizeof ports) ::_exit(4);
        char byte;
        (void)!::read(holdPipe[0], &byte, 1);
        ::_exit(0);
    }
    ::close(reportPipe[1]);
    ::close(holdPipe[0]);
    Child child;
    child.pid = pid;
    child.report.fd = reportPipe[0];
    child.hold.fd = holdPipe[1];
    return child;
}

} // namespace

TEST(SocketOwnerTracker, RecordsTheProcessThatConnectsOrSends) {
    std::string whyNot;
    auto space = NetworkNamespace::create(whyNot);
    if (!space) GTEST_SKIP() << "Skipped: " << whyNot;
    auto cgroup = TestCgroup::create(whyNot);
    if (!cgroup) GTEST_SKIP() << "Skipped: " << whyNot;
    if (!SocketOwnerTracker::built()) GTEST_SKIP() << "Skipped: this build has no BPF program";
    NetworkNamespace::Entered inside(*space);

    std::unique_ptr<SocketOwnerTracker> tracker;
    try {
        tracker = std::make_unique<SocketOwnerTracker>(cgroup->path());
    } catch (const NetfilterError& error) {
        GTEST_SKIP() << "Skipped: the kernel refused BPF: " << error.what();
    }
    ProcessAttribution::Options options;
    options.cgroup = cgroup->path();
    ProcessAttribution attribution(options);
    ASSERT_TRUE(attribution.usesBpf()) << attribution.degraded();

    Fd servers[4];
    std::uint16_t serverPorts[4];
    for (int i = 0; i < 4; ++i) {
        servers[i] = server(kinds[i].family, kinds[i].type);
        serverPorts[i] = localPort(servers[i].fd);
    }
    Child child = startChild(*cgroup, serverPorts);
    std::uint16_t clientPorts[4];
    ASSERT_EQ(::read(child.report.fd, clientPorts, sizeof clientPorts), static_cast<ssize_t>(sizeof clientPorts));
    const auto started = processStartTime(child.pid);
    ASSERT_TRUE(started);
    // The child runs this test's own file, as stat() names it: the kernel's
    // device number is converted to stat()'s, which encodes it otherwise.
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const ExecutableId file = ExecutableId::of(self);

    SocketDiag diag;
    for (int i = 0; i < 4; ++i) {
        const auto flow = tupleOf(kinds[i].family, kinds[i].type, clientPorts[i], serverPorts[i]);
        const auto socket = diag.lookup(flow);
        ASSERT_TRUE(socket) << kinds[i].name;
        // From the map itself: the scan would find the child too.
        const auto owner = tracker->owner(socket->cookie);
        ASSERT_TRUE(owner) << kinds[i].name;
        EXPECT_EQ(owner->pid, child.pid) << kinds[i].name;
        EXPECT_EQ(owner->uid, geteuid()) << kinds[i].name;
        EXPECT_EQ(static_cast<std::uint32_t>(owner->startTime), *started) << kinds[i].name;
        EXPECT_EQ(owner->executable, file) << kinds[i].name;
        EXPECT_EQ(owner->parentPid, getpid()) << kinds[i].name;
        EXPECT_EQ(static_cast<std::uint32_t>(owner->parentStartTime), *processStartTime(getpid())) << kinds[i].name;

        // TCP connections are also filed by their addresses and ports.
        const auto connecting = tracker->connecting(flow);
        EXPECT_EQ(connecting.has_value(), kinds[i].type == SOCK_STREAM) << kinds[i].name;
        if (connecting) {
            EXPECT_EQ(*connecting, *owner) << kinds[i].name;
        }

        // The queue's uid wins over the process's. A datagram's socket,
        // found here by its addresses and ports, is only its own user's.
        const std::uint32_t queued = kinds[i].type == SOCK_STREAM ? 4321 : static_cast<std::uint32_t>(geteuid());
        const auto found = attribution.attribute(flow, queued);
        ASSERT_TRUE(found) << kinds[i].name;
        EXPECT_EQ(*found, (Attribution{child.pid, *started, queued, file, getpid(), *processStartTime(getpid())}))
            << kinds[i].name;
        if (kinds[i].type == SOCK_DGRAM) {
            EXPECT_FALSE(attribution.attribute(flow, 4321)) << kinds[i].name;
        }
    }
    EXPECT_FALSE(tracker->owner(0));

    child.hold = Fd();
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // With the child gone its sockets are too; its datagrams are still its.
    for (int i = 0; i < 4; ++i) {
        if (kinds[i].type != SOCK_DGRAM) continue;
        const auto flow = tupleOf(kinds[i].family, kinds[i].type, clientPorts[i], serverPorts[i]);
        EXPECT_FALSE(diag.lookup(flow)) << kinds[i].name;
        const auto found = attribution.attribute(flow);
        ASSERT_TRUE(found) << kinds[i].name;
        EXPECT_EQ(found->pid, child.pid) << kinds[i].name;
        EXPECT_EQ(found->executable, file) << kinds[i].name;
    }
}

namespace trackerslots {

// A TCP connection from 127.0.0.1 port `local` to port `remote`, refused at
// once (nothing listens there), made on processor `cpu`: the program files it
// as it connects. The socket's cookie, which the kernel draws from that
// processor's batch as the program asks for it; 0 where it was not made.
std::uint64_t connectOn(int cpu, std::uint16_t local, std::uint16_t remote) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return 0;
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    auto from = loopback(AF_INET, local);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&from), sizeOf(AF_INET)) != 0) return 0;
    auto to = loopback(AF_INET, remote);
    ::connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeOf(AF_INET));
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_COOKIE, &cookie, &size);
    return cookie;
}

// The cookie of a socket made on processor `cpu`, drawn there; nothing is
// filed for it, as it never connects.
std::uint64_t cookieOn(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return 0;
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_COOKIE, &cookie, &size);
    return cookie;
}

// Puts the calling thread back on the processors it had.
struct Affinity {
    cpu_set_t original;
    Affinity() { ::sched_getaffinity(0, sizeof original, &original); }
    ~Affinity() { ::sched_setaffinity(0, sizeof original, &original); }
};

} // namespace trackerslots

// A connection filed later is never pushed out of the table for one filed
// earlier, whichever holds the smaller cookie: the kernel draws each
// processor's cookies from a batch of its own, so a socket made later on one
// processor may have a smaller one than a socket made earlier on another. A
// connection still waiting for its verdict would lose its record to one long
// decided, and its SYN could not be told.
TEST(SocketOwnerTracker, ALaterConnectionKeepsItsRecordWhateverItsCookie) {
    using namespace trackerslots;
    std::string whyNot;
    auto space = NetworkNamespace::create(whyNot);
    if (!space) GTEST_SKIP() << "Skipped: " << whyNot;
    auto cgroup = TestCgroup::create(whyNot);
    if (!cgroup) GTEST_SKIP() << "Skipped: " << whyNot;
    if (!SocketOwnerTracker::built()) GTEST_SKIP() << "Skipped: this build has no BPF program";
    if (!cgroup->enter()) GTEST_SKIP() << "Skipped: this process cannot move into a cgroup of its own";
    NetworkNamespace::Entered inside(*space);
    std::unique_ptr<SocketOwnerTracker> tracker;
    try {
        tracker = std::make_unique<SocketOwnerTracker>(cgroup->path());
    } catch (const NetfilterError& error) {
        GTEST_SKIP() << "Skipped: the kernel refused BPF: " << error.what();
    }
    const Affinity affinity;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity.original)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "Skipped: one processor draws its cookies in the order it makes sockets";
    const auto filed = [&](std::uint16_t local, std::uint16_t remote) {
        return tracker->connecting(tupleOf(AF_INET, SOCK_STREAM, local, remote)).has_value();
    };

    // Three connections that share a pair of slots, found by what the table
    // keeps. All made on one processor, whose cookies come in the order its
    // sockets are made: a pair's earlier filing makes way, by any measure.
    // `first` goes once two later connections took its pair; filed again, it
    // pushes out the one of the two not known, and the next connection that
    // reaches the pair pushes out the other.
    struct Port {
        std::uint16_t local, remote;
    };
    std::vector<Port> pair;
    const Port first{20000, 9};
    ASSERT_NE(connectOn(cpus[0], first.local, first.remote), 0u);
    ASSERT_TRUE(filed(first.local, first.remote));
    // Two later connections reach a given pair within 16,384 on average (8,192
    // pairs), the third within 8,192 more: 40 closed ports over 20,000 local
    // ones leave that far behind.
    for (std::uint16_t remote = 10; remote < 50 && pair.size() < 2; ++remote) {
        for (std::uint16_t local = 20000; local < 40000 && pair.size() < 2; ++local) {
            ASSERT_NE(connectOn(cpus[0], local, remote), 0u);
            if (pair.empty() && !filed(first.local, first.remote)) {
                pair.push_back({local, remote});
                connectOn(cpus[0], first.local, first.remote);
            } else if (pair.size() == 1 && !filed(pair[0].local, pair[0].remote)) {
                pair.push_back({local, remote});
            }
        }
    }
    ASSERT_EQ(pair.size(), 2u) << "no three connections that share a pair of slots were found";
    // The pair holds `first`, then pair[1]; pair[0] was pushed out.
    const Port third = pair[0];
    const Port older = first, later = pair[1];

    // `older` filed again on the processor with the larger cookies, then
    // `later` on the one with the smaller: the later filing holds the smaller
    // cookie. A third connection in the pair then pushes out `older`.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        std::vector<std::pair<std::uint64_t, int>> drawn;
        for (const int cpu : cpus) drawn.emplace_back(cookieOn(cpu), cpu);
        std::sort(drawn.begin(), drawn.end());
        const int small = drawn.front().second, large = drawn.back().second;
        if (small == large) continue;
        const std::uint64_t olderCookie = connectOn(large, older.local, older.remote);
        const std::uint64_t laterCookie = connectOn(small, later.local, later.remote);
        // A batch used up meanwhile starts a new one above every other.
        if (laterCookie == 0 || laterCookie >= olderCookie) continue;
        shown = true;
        ASSERT_NE(connectOn(small, third.local, third.remote), 0u);
        std::uint64_t cookie = 0;
        EXPECT_TRUE(tracker->connecting(tupleOf(AF_INET, SOCK_STREAM, later.local, later.remote), &cookie))
            << "the later connection lost its record to an earlier one with a larger cookie";
        EXPECT_EQ(cookie, laterCookie);
        EXPECT_FALSE(filed(older.local, older.remote)) << "the earlier connection made way";
        EXPECT_TRUE(filed(third.local, third.remote));
    }
    if (!shown) GTEST_SKIP() << "Skipped: no two processors drew their cookies out of order";
}

namespace {

// The firewall's record match run on a packet as iptables would run it, from
// a socket of its own each time (the kernel makes one for each test run).
bool sentThroughRecord(int program, const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> frame(14, 0); // an Ethernet header, taken off before the program runs
    frame[12] = 0x08;
    frame.insert(frame.end(), packet.begin(), packet.end());
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<std::uint32_t>(program);
    attr.test.data_in = reinterpret_cast<std::uint64_t>(frame.data());
    attr.test.data_size_in = static_cast<std::uint32_t>(frame.size());
    attr.test.repeat = 1;
    return ::syscall(__NR_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr) == 0 && attr.test.retval == 1;
}

} // namespace

// The queue tells nothing of a packet's socket; the record match files it
// under a digest of the packet, which the daemon computes again. Packets
// two sockets sent the same byte for byte tell no socket at all: neither
// may be decided as the other's.
TEST(SocketOwnerTracker, TellsTheSocketThatSentAQueuedPacketOnlyWhereOneDid) {
    std::string whyNot;
    auto space = NetworkNamespace::create(whyNot);
    if (!space) GTEST_SKIP() << "Skipped: " << whyNot;
    auto cgroup = TestCgroup::create(whyNot);
    if (!cgroup) GTEST_SKIP() << "Skipped: " << whyNot;
    if (!SocketOwnerTracker::built()) GTEST_SKIP() << "Skipped: this build has no BPF program";
    NetworkNamespace::Entered inside(*space);
    std::unique_ptr<SocketOwnerTracker> tracker;
    try {
        tracker = std::make_unique<SocketOwnerTracker>(cgroup->path());
    } catch (const NetfilterError& error) {
        GTEST_SKIP() << "Skipped: the kernel refused BPF: " << error.what();
    }
    const auto pin = tracker->senderRecord();
    ASSERT_TRUE(pin);
    bpf_attr get{};
    get.pathname = reinterpret_cast<std::uint64_t>(pin->c_str());
    const Fd program(static_cast<int>(::syscall(__NR_bpf, BPF_OBJ_GET, &get, sizeof get)));
    ASSERT_GE(program.fd, 0);

    // A UDP datagram 10.0.0.1:5353 -> 10.0.0.2:5353 with a payload of 200
    // bytes, more than the digest reads; `last` is its final byte.
    const auto datagram = [](std::uint8_t first, std::uint8_t last) {
        std::vector<std::uint8_t> packet(28 + 200, 0);
        packet[0] = 0x45, packet[9] = IPPROTO_UDP, packet[12] = 10, packet[15] = 1, packet[16] = 10, packet[19] = 2;
        packet[20] = packet[22] = 0x14, packet[21] = packet[23] = 0xe9;
        packet[28] = first;
        packet.back() = last;
        return packet;
    };
    const auto one = datagram('a', 0), other = datagram('b', 0), twin = datagram('c', 0);

    ASSERT_TRUE(sentThroughRecord(program.fd, one));
    ASSERT_TRUE(sentThroughRecord(program.fd, other));
    const auto first = tracker->sender(one), second = tracker->sender(other);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, 0u);
    EXPECT_NE(*first, *second) << "a socket of its own each";
    EXPECT_FALSE(tracker->sender(one)) << "a filing answers once: a second packet was never filed";

    // The same bytes from two sockets, read in either order.
    ASSERT_TRUE(sentThroughRecord(program.fd, twin));
    ASSERT_TRUE(sentThroughRecord(program.fd, twin));
    EXPECT_FALSE(tracker->sender(twin));
    EXPECT_FALSE(tracker->sender(twin));
    // Bytes past those the digest reads tell nothing either.
    ASSERT_TRUE(sentThroughRecord(program.fd, datagram('d', 1)));
    ASSERT_TRUE(sentThroughRecord(program.fd, datagram('d', 2)));
    EXPECT_FALSE(tracker->sender(datagram('d', 1)));

    EXPECT_FALSE(tracker->sender(datagram('e', 0))) << "never filed";
    EXPECT_FALSE(tracker->sender({})) << "no packet";
}

namespace {

// A /proc of our own: numbered directories with fd links to "socket:[N]".
struct ProcTree {
    std::filesystem::path root;
    ProcTree() {
        char name[] = "/tmp/tervanquil-proc-XXXXXX";
        root = ::mkdtemp(name);
    }
    ~ProcTree() { std::filesystem::remove_all(root); }
    void hold(int pid, int fd, std::uint64_t inode) {
        std::filesystem::create_directories(root / std::to_string(pid) / "fd");
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                        root / std::to_string(pid) / "fd" / std::to_string(fd));
    }
    void release(int pid, int fd) { std::filesystem::remove(root / std::to_string(pid) / "fd" / std::to_string(fd)); }
    // The status file of a task of process `group` (itself, or a thread).
    void status(int task, int group) {
        std::ofstream(root / std::to_string(task) / "status")
            << "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << group << "\nNgid:\t0\nPid:\t" << task
            << "\n";
    }
    void exit(int pid) { std::filesystem::remove_all(root / std::to_string(pid)); }
};

} // namespace

TEST(SocketIndex, FollowsProcessesThatComeAndGo) {
    ProcTree proc;
    proc.hold(10, 3, 1000);
    proc.hold(11, 4, 1100);
    std::filesystem::create_directories(proc.root / "11" / "fd");
    std::filesystem::create_symlink("/dev/null", proc.root / "11" / "fd" / "0");
    std::filesystem::create_directories(proc.root / "self");
    // Process 10 is a user's, 11 root's (as the tests run).
    const uid_t user = 4242;
    const bool asRoot = geteuid() == 0 && ::chown((proc.root / "10" / "fd").c_str(), user, user) == 0;
    SocketIndex index({}, proc.root);

    EXPECT_EQ(index.owner(1000, std::nullopt), 10);
    EXPECT_EQ(index.owner(1100, std::nullopt), 11) << "indexed by the scan that found 1000";
    EXPECT_EQ(index.counters().hits, 1u);
    if (asRoot) {
        EXPECT_EQ(index.owner(1000, user), 10);
        EXPECT_FALSE(index.owner(1000, user + 1)) << "not another user's process";
        // Root made the socket under the user's uid, or the user's process
        // is not dumpable (its /proc entry is root's).
        EXPECT_EQ(index.owner(1100, user + 1), 11) << "root's process";
    }

    // Started after the index was built.
    proc.hold(12, 5, 1200);
    EXPECT_EQ(index.owner(1200, std::nullopt), 12);

    // A socket closed, and its number given to a socket elsewhere.
    proc.release(10, 3);
    proc.hold(11, 7, 1000);
    EXPECT_EQ(index.owner(1000, std::nullopt), 11);

    // Gone: neither found nor kept.
    proc.exit(12);
    EXPECT_FALSE(index.owner(1200, std::nullopt));
    EXPECT_FALSE(index.owner(999, std::nullopt));
    EXPECT_EQ(index.counters().entries, 2u) << "1100 and 1000, both of process 11";
}

TEST(SocketIndex, AMissReadsABoundedPartAndTheNextMissGoesOn) {
    ProcTree proc;
    for (int pid = 100; pid < 130; ++pid) proc.hold(pid, 3, 5000 + pid);
    ScanLimits limits;
    limits.processes = 10;
    limits.time = std::chrono::seconds(10);
    SocketIndex index(limits, proc.root);

    EXPECT_FALSE(index.owner(1, std::nullopt));
    EXPECT_EQ(index.counters().processesRead, 10u);
    // Processes not read yet come first, so three misses cover all thirty
    // and every socket is then found without a scan.
    EXPECT_FALSE(index.owner(1, std::nullopt));
    EXPECT_FALSE(index.owner(1, std::nullopt));
    EXPECT_EQ(index.counters().processesRead, 30u);
    for (int pid = 100; pid < 130; ++pid) EXPECT_EQ(index.owner(5000 + pid, std::nullopt), pid);
    EXPECT_EQ(index.counters().processesRead, 30u);

    // A new socket of a process whose socket was used lately costs one read.
    EXPECT_EQ(index.owner(5117, std::nullopt), 117);
    proc.hold(117, 9, 9117);
    EXPECT_EQ(index.owner(9117, std::nullopt), 117);
    EXPECT_EQ(index.counters().processesRead, 31u);

    // A program that closes its socket and opens the next gets the same
    // number: that fd alone is read again, and the closed socket is dropped.
    const auto entries = index.counters().entries;
    proc.release(117, 9);
    proc.hold(117, 9, 9118);
    EXPECT_EQ(index.owner(9118, std::nullopt), 117);
    EXPECT_EQ(index.counters().processesRead, 31u);
    EXPECT_EQ(index.counters().entries, entries);

    // A socket closed at a number where an older one was held, and a new
    // one there: found without reading the fd directory either.
    proc.release(117, 3);
    proc.hold(117, 3, 9119);
    EXPECT_EQ(index.owner(9119, std::nullopt), 117);
    EXPECT_EQ(index.counters().processesRead, 31u);
    EXPECT_EQ(index.counters().entries, entries);
    EXPECT_FALSE(index.owner(9117, std::nullopt));
    EXPECT_FALSE(index.owner(5117, std::nullopt));

    // A program just started is read before the fifteen whose files
    // changed: after the four latest owners, it is the first.
    for (int pid = 100; pid < 115; ++pid) proc.hold(pid, 4, 6000 + pid);
    proc.hold(200, 3, 7000);
    const auto before = index.counters().processesRead;
    EXPECT_EQ(index.owner(7000, std::nullopt), 200);
    EXPECT_EQ(index.counters().processesRead, before + 4 + 1);

    ScanLimits noTime;
    noTime.time = std::chrono::microseconds(0);
    SocketIndex hurried(noTime, proc.root);
    EXPECT_FALSE(hurried.owner(5100, std::nullopt));
    EXPECT_EQ(hurried.counters().processesRead, 0u);
}

// Pids are handed out in rising order: a program started since the last
// listing of /proc, or a new thread, is found just after the newest pid
// seen, without listing /proc again; a thread's socket is its process's.
// Pids wrap round: a process kept from before (900) says nothing of where
// new ones are.
TEST(SocketIndex, FindsProgramsJustStartedWithoutListingProc) {
    ProcTree proc;
    for (const int pid : {300, 301, 302, 303, 304, 305, 900}) {
        proc.hold(pid, 3, 8000 + pid);
        proc.status(pid, pid);
    }
    ScanLimits generous;
    generous.time = std::chrono::seconds(10);
    SocketIndex index(generous, proc.root);
    EXPECT_EQ(index.owner(8900, std::nullopt), 900);
    proc.hold(310, 3, 8310);
    proc.status(310, 310);
    EXPECT_EQ(index.owner(8310, std::nullopt), 310);
    const auto listings = index.counters().listings;
    EXPECT_EQ(listings, 2u);

    proc.hold(312, 3, 8312);
    proc.status(312, 312);
    EXPECT_EQ(index.owner(8312, std::nullopt), 312);
    proc.hold(305, 4, 8315); // as /proc/315/fd shows it: the process's fds
    proc.hold(315, 4, 8315);
    proc.status(315, 305);
    EXPECT_EQ(index.owner(8315, std::nullopt), 305);
    EXPECT_EQ(index.counters().listings, listings);

    // Far beyond the pids tried: /proc is listed.
    proc.hold(400, 3, 8400);
    proc.status(400, 400);
    EXPECT_EQ(index.owner(8400, std::nullopt), 400);
    EXPECT_EQ(index.counters().listings, listings + 1);
}

// A process per connection, each gone before the next starts: the one
// before is read once more, found gone and dropped, so a miss never reads
// more than it and the new one, however many went before.
TEST(SocketIndex, AnOwnerFoundGoneIsNotReadAgain) {
    ProcTree proc;
    proc.hold(40, 3, 4040);
    proc.status(40, 40);
    ScanLimits generous;
    generous.time = std::chrono::seconds(10);
    SocketIndex index(generous, proc.root);
    EXPECT_EQ(index.owner(4040, std::nullopt), 40);
    for (int pid = 41; pid < 47; ++pid) {
        proc.exit(pid - 1);
        proc.hold(pid, 3, 4000 + pid);
        proc.status(pid, pid);
        const auto before = index.counters().processesRead;
        EXPECT_EQ(index.owner(4000 + pid, std::nullopt), pid);
        EXPECT_EQ(index.counters().processesRead, before + 2) << "the owner before, found gone, then the new one";
    }
    EXPECT_EQ(index.counters().listings, 1u);
    EXPECT_EQ(index.counters().entries, 1u);
}

TEST(SocketIndex, FindsTheSocketOfAChildStartedLater) {
    ScanLimits generous;
    generous.time = std::chrono::seconds(10); // a busy test machine must not fail the scan
    SocketIndex index(generous);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    Fd first(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(index.owner(expectedInfo(first.fd).inode, geteuid()), getpid());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct stat status {};
        ::fstat(socket, &status);
        const std::uint64_t inode = status.st_ino;
        if (::write(ready[1], &inode, sizeof inode) != sizeof inode) ::_exit(1);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    std::uint64_t inode = 0;
    ASSERT_EQ(::read(ready[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
    EXPECT_EQ(index.owner(inode, geteuid()), pid);
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(index.owner(inode, geteuid())) << "its process is gone";
    ::close(ready[0]);
}

TEST(ProcessAttribution, SaysWhichAttributionItUsesAndWhy) {
    ProcessAttribution::Options off;
    off.useBpf = false;
    const auto offLine = ProcessAttribution(off).summary();
    EXPECT_NE(offLine.find("index of the sockets in /proc"), std::string::npos) << offLine;
    EXPECT_NE(offLine.find("turned off"), std::string::npos) << offLine;

    ProcTree proc; // no mountinfo, no first process: no cgroup hierarchy
    ProcessAttribution::Options nowhere;
    nowhere.proc = proc.root;
    const auto nowhereLine = ProcessAttribution(nowhere).summary();
    EXPECT_NE(nowhereLine.find("No cgroup v2 hierarchy is reachable"), std::string::npos) << nowhereLine;

    std::string whyNot;
    auto cgroup = TestCgroup::create(whyNot);
    if (!cgroup) return;
    ProcessAttribution::Options own;
    own.cgroup = cgroup->path();
    ProcessAttribution bpf(own);
    if (bpf.usesBpf()) {
        EXPECT_EQ(bpf.summary(), "Processes are attributed by sock_diag and the BPF program on the cgroup " +
                                     cgroup->path().string());
    }
}

// A daemon whose own mounts show no cgroup v2 hierarchy finds it through
// the first process's mount table and root, also where that table puts it
// elsewhere than /sys/fs/cgroup (a hybrid layout). Here the first process's
// root is this machine's root and its mounts are this process's.
TEST(ProcessAttribution, FindsTheCgroupHierarchyThroughTheFirstProcessesMounts) {
    const auto real = SocketOwnerTracker::cgroupRoot();
    if (!real) GTEST_SKIP() << "Skipped: this machine has no cgroup v2 hierarchy";
    ProcTree proc;
    std::filesystem::create_directories(proc.root / "self");
    std::filesystem::create_directories(proc.root / "1");
    std::ofstream(proc.root / "self/mountinfo") << "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n";
    {
        // Read rather than copied: /proc gives its files no size.
        std::ifstream mounts("/proc/self/mountinfo");
        std::ofstream(proc.root / "1/mountinfo") << mounts.rdbuf();
    }
    std::filesystem::create_directory_symlink("/", proc.root / "1/root");
    EXPECT_EQ(SocketOwnerTracker::cgroupRoot(proc.root), proc.root / "1/root" / real->relative_path());

    // Neither table shows one: nothing, rather than a path that is none.
    std::ofstream(proc.root / "1/mountinfo", std::ios::trunc) << "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n";
    std::filesystem::remove(proc.root / "1/root");
    EXPECT_EQ(SocketOwnerTracker::cgroupRoot(proc.root), std::nullopt);
}

// A start time is kept while its process lives and dropped once it is gone,
// so a pid given to a newcomer never gets the old process's time; no more
// processes are kept than the cache holds.
TEST(StartTimeCache, KeepsTheTimeOfALiveProcessOnly) {
    StartTimeCache cache(2);
    EXPECT_EQ(cache.startTime(getpid()), processStartTime(getpid()));

    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(hold[1]);
            char byte;
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(hold[0]);
    for (const pid_t child : children) {
        const auto started = processStartTime(child);
        ASSERT_TRUE(started);
        EXPECT_EQ(cache.startTime(child), started);
        EXPECT_EQ(cache.startTime(child), started) << "kept";
    }
    EXPECT_EQ(cache.size(), 2u) << "this process made room for the children";

    ::close(hold[1]);
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    for (const pid_t child : children) EXPECT_EQ(cache.startTime(child), processStartTime(child)) << "gone";
    EXPECT_EQ(cache.size(), 0u);
}
