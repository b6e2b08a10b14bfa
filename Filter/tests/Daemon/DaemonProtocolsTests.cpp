// The running daemon in Block Everything, with one managed allow for one
// program's file, against datagrams another program's socket sends: on a
// port it shares with the allowed program, and over IP protocols other than
// TCP and UDP. Nothing of the other program may reach the far side; what the
// kernel sends on its own (neighbour discovery, ICMP errors) still passes.
// Needs root; skipped with the reason otherwise.

#include "DaemonHarness.hpp"

#include "Filter/Netfilter/NetfilterRules.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using netfilter::testing::Fd;
using netfilter::testing::socketAddress;
using netfilter::testing::sizeOf;

namespace {

constexpr std::uint32_t nobody = 65534;

// How many datagrams (or raw packets) reached `fd` so far; reads them all.
int drain(int fd) {
    int count = 0;
    char buffer[2048];
    while (netfilter::testing::waitFor(fd, POLLIN, 0) && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

// How many datagrams reached `fd`, once `expected` did or, on a loaded
// machine, after a generous while; reads them all.
int drainExpecting(int fd, int expected) {
    int count = drain(fd);
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         count < expected && std::chrono::steady_clock::now() < end;)
        if (netfilter::testing::waitFor(fd, POLLIN, 100)) count += drain(fd);
    return count;
}

// "K of N answered: ..." as the probe prints it after a burst: K.
int answeredOf(const std::string& output) {
    const auto at = output.rfind(" of ");
    if (at == std::string::npos) return -1;
    auto start = output.rfind(' ', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::atoi(output.c_str() + start);
}

// The connection mark the kernel of `space` keeps for its UDP flow from
// `localPort` to `remotePort`; nothing while it keeps no such flow.
std::optional<std::uint32_t> udpFlowMark(const NetworkNamespace& space, std::uint16_t localPort,
                                         std::uint16_t remotePort) {
    std::istringstream table(commandOutput(space.exec() + "cat /proc/net/nf_conntrack"));
    const std::string ports = " sport=" + std::to_string(localPort) + " dport=" + std::to_string(remotePort) + " ";
    for (std::string line; std::getline(table, line);) {
        const auto mark = line.find(" mark=");
        if (line.find(" udp ") == std::string::npos || line.find(ports) == std::string::npos ||
            mark == std::string::npos)
            continue;
        return static_cast<std::uint32_t>(std::stoul(line.substr(mark + 6)));
    }
    return std::nullopt;
}

long bpfCall(int command, bpf_attr& attribute) { return ::syscall(__NR_bpf, command, &attribute, sizeof attribute); }

// The BPF map called `name` that process `pid` holds open; none where it
// holds no such map.
Fd heldMap(pid_t pid, const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line) && !line.starts_with("map_id:")) {
        }
        if (!line.starts_with("map_id:")) continue;
        bpf_attr byId{};
        byId.map_id = static_cast<std::uint32_t>(std::stoul(line.substr(7)));
        Fd map(static_cast<int>(bpfCall(BPF_MAP_GET_FD_BY_ID, byId)));
        if (map.fd < 0) continue;
        bpf_map_info about{};
        bpf_attr query{};
        query.info.bpf_fd = static_cast<std::uint32_t>(map.fd);
        query.info.info_len = sizeof about;
        query.info.info = reinterpret_cast<std::uint64_t>(&about);
        if (bpfCall(BPF_OBJ_GET_INFO_BY_FD, query) == 0 && name == about.name) return map;
    }
    return Fd(-1);
}

// A key of the filter's table of which socket each UDP flow was decided
// for (struct udp_flow of its BPF program).
struct DecidedFlowKey {
    std::uint32_t family = 0;
    std::uint8_t local[16] = {};
    std::uint8_t remote[16] = {};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint32_t protocol = IPPROTO_UDP;
};
static_assert(sizeof(DecidedFlowKey) == 44);

DecidedFlowKey decidedFlowKey(int family, const char* local, const char* remote, std::uint16_t localPort,
                              std::uint16_t remotePort) {
    DecidedFlowKey key;
    key.family = static_cast<std::uint32_t>(family);
    inet_pton(family, local, key.local);
    inet_pton(family, remote, key.remote);
    key.localPort = localPort;
    key.remotePort = remotePort;
    return key;
}

class DaemonBlockingEverything : public ::testing::Test {
protected:
    void SetUp() override {
        if (probeExecutable().empty()) GTEST_SKIP() << "Skipped: the test programs are not built";
        if (filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "Skipped: /usr/bin/setpriv is not installed";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        probePath = fs::canonical(probeExecutable());
        // A copy of the probe that every user can run: the one program the
        // profile allows. The probe itself is the other program.
        fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        allowedPath = shared.path / "allowed-probe";
        fs::copy_file(probePath, allowedPath);
        allowedPath = fs::canonical(allowedPath);
        // In a folder of its own, root's like the managed-preferences folder.
        fs::create_directory(scratch.path / "managed");
        profile = scratch.path / "managed" / "profile.plist";
        writeProfile("block", rule("allow", "path", allowedPath.string()));
        const auto through = startedThrough(whyNot);
        if (!through) GTEST_SKIP() << "Skipped: " << whyNot;
        daemon = Daemon::start(*pair, scratch.path, whyNot, {"--managed-preferences", profile.string()},
                               std::chrono::seconds(20), *through);
        ASSERT_TRUE(daemon) << whyNot;
    }

    // The daemon again with the profile as it is now; without BPF as its
    // unit runs it on a kernel that will not load the BPF program.
    void restart(bool bpf) {
        daemon.reset();
        std::string whyNot;
        const auto through = withOrWithoutBpf(bpf, whyNot);
        ASSERT_TRUE(through) << whyNot;
        daemon = Daemon::start(*pair, scratch.path / (bpf ? "with-bpf" : "without-bpf"), whyNot,
                               {"--managed-preferences", profile.string()}, std::chrono::seconds(60), *through);
        ASSERT_TRUE(daemon) << whyNot;
    }
    void restartWithoutBpf() { restart(false); }

    // The managed profile: a start mode and rules (rule() each).
    void writeProfile(const std::string& mode, const std::string& rules, const std::string& more = "") {
        std::ofstream(profile) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>StartMode</key><string>"
                               << mode << "</string>" << more << "<key>ManagedRules</key><array>" << rules
                               << "</array></dict></plist>\n";
    }
    // A managed rule for a program (by path, or "any" with no value) and,
    // where given, one host.
    static std::string rule(const std::string& action, const std::string& appType, const std::string& app,
                            const std::string& host = "") {
        std::string text = "<dict><key>Action</key><string>" + action + "</string><key>AppType</key><string>" +
                           appType + "</string>";
        if (!app.empty()) text += "<key>AppValue</key><string>" + app + "</string>";
        if (!host.empty())
            text += "<key>DestinationType</key><string>host</string><key>DestinationValue</key><string>" + host +
                    "</string>";
        return text + "</dict>";
    }

    // What runs the daemon (see Daemon::start); nothing to skip the test.
    virtual std::optional<std::vector<std::string>> startedThrough(std::string&) {
        return std::vector<std::string>{};
    }

    void TearDown() override {
        if (HasFailure() && daemon) std::cerr << "daemon output:\n" << daemon->process().output();
        daemon.reset();
        pair.reset();
    }

    // `program` with `arguments` in the client namespace as `uid` (the same
    // number as group; root as itself).
    std::unique_ptr<Child> start(std::uint32_t uid, const fs::path& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        if (uid != 0) {
            const std::string id = std::to_string(uid);
            arguments.insert(arguments.begin(),
                             {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
        return std::make_unique<Child>(pair->client().name(), arguments, log);
    }

    static std::string finish(Child& child) {
        child.wait(30s);
        return child.output();
    }

    // A socket of the far side that takes what the client sends it.
    Fd farSide(int family, int type, int protocol, std::uint16_t port) {
        NetworkNamespace::Entered there(pair->server());
        Fd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
        EXPECT_GE(fd.fd, 0);
        const int room = 1 << 20;
        ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        if (type != SOCK_RAW) {
            const auto any = socketAddress(family, family == AF_INET ? "0.0.0.0" : "::", port);
            EXPECT_EQ(::bind(fd.fd, reinterpret_cast<const sockaddr*>(&any), sizeOf(family)), 0);
        }
        return fd;
    }

    // The booked records that `which` picks, once `count` of them are there
    // (booking runs after the verdict); fewer after 30 s.
    std::vector<ConnectionRecord> records(const std::function<bool(const ConnectionRecord&)>& which,
                                          std::size_t count) {
        std::vector<ConnectionRecord> found;
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            found.clear();
            for (auto& record : daemon->call(daemon->client().history(1000)))
                if (which(record)) found.push_back(std::move(record));
            if (found.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return found;
    }

    ScratchDirectory scratch, shared;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Daemon> daemon;
    fs::path probePath, allowedPath, profile;
    int probes = 0;
};

// An allowed program holds a UDP port; another program binds the same port
// (SO_REUSEADDR, which works across users, or SO_REUSEPORT) and sends from
// it. Whichever bound first, each of its datagrams is decided for the
// socket that sent it, not for a socket found by the addresses and ports.
TEST_F(DaemonBlockingEverything, DatagramsFromASharedPortAreDecidedForTheSocketThatSentThem) {
    struct Case {
        const char* what;
        const char* server;
        std::uint16_t port;
        const char* reuse;
        bool senderFirst;
        std::uint32_t sender, holder; // users
        const char* transport = "udp";
    };
    const Case cases[] = {
        {"SO_REUSEADDR, the sender binds first", NamespacePair::serverAddress4, 7480, "address", true, 0, 0},
        {"SO_REUSEADDR, the holder binds first", NamespacePair::serverAddress4, 7481, "address", false, 0, 0},
        {"SO_REUSEADDR across users, the sender first", NamespacePair::serverAddress4, 7482, "address", true, nobody, 0},
        {"SO_REUSEADDR across users, the holder first", NamespacePair::serverAddress4, 7483, "address", false, nobody, 0},
        {"SO_REUSEPORT, the sender binds first", NamespacePair::serverAddress4, 7484, "port", true, nobody, nobody},
        {"SO_REUSEPORT, the holder binds first", NamespacePair::serverAddress4, 7485, "port", false, nobody, nobody},
        {"over IPv6 across users, the sender first", NamespacePair::serverAddress6, 7486, "address", true, nobody, 0},
        {"UDP-Lite across users, the sender first", NamespacePair::serverAddress4, 7487, "address", true, nobody, 0,
         "udplite"},
    };
    constexpr int sent = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool v4 = c.server == std::string(NamespacePair::serverAddress4);
        const bool lite = c.transport == std::string("udplite");
        Fd far = farSide(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, lite ? IPPROTO_UDPLITE : 0, c.port);
        const std::string port = std::to_string(c.port), from = std::to_string(c.port + 40000);
        const auto go = shared.path / ("go-" + port); // the sender may be another user
        const auto holding = [&] {
            auto holder = start(c.holder, allowedPath,
                                {c.transport, c.server, port, "--from-port", from, "--reuse", c.reuse, "--hold", "--wait", "30"});
            EXPECT_TRUE(holder->waitForOutput("holding port", 10s)) << holder->output();
            return holder;
        };
        std::unique_ptr<Child> holder;
        if (!c.senderFirst) holder = holding();
        auto sender = start(c.sender, probePath,
                            {c.transport, c.server, port, "--from-port", from, "--reuse", c.reuse, "--unconnected",
                             "--start-when", go.string(), "--burst", std::to_string(sent), "--wait", "1"});
        ASSERT_TRUE(sender->waitForOutput("bound", 10s)) << sender->output();
        if (c.senderFirst) holder = holding();
        std::ofstream(go).put('\n');
        const auto output = finish(*sender);
        EXPECT_EQ(drain(far.fd), 0) << "of " << sent << " datagrams; " << output;

        const auto booked = records([&](const ConnectionRecord& r) { return r.flow.destination.port == c.port; }, 1);
        EXPECT_FALSE(booked.empty()) << "the sender's flow is booked; " << output;
        for (const auto& record : booked) {
            EXPECT_EQ(record.flow.process.path, probePath.string()) << "never booked as the holder's";
            EXPECT_EQ(record.verdict, Verdict::deny);
        }
    }
}

// Any user may open a UDP-Lite socket, and a ping socket where
// ping_group_range lets them; root a raw socket of any protocol. Each of
// their flows is decided for their program like a TCP or UDP flow; the
// allowed program's pass, and so do the kernel's own packets: neighbour
// discovery to a neighbour it has forgotten, an ICMP error.
TEST_F(DaemonBlockingEverything, EveryProtocolASocketSendsIsDecidedForItsProgram) {
    ASSERT_EQ(netfilter::testing::shell(pair->client().exec() + "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"),
              0);
    struct Case {
        const char* what;
        const char* transport;
        const char* server;
        std::uint16_t port; // the raw socket's protocol
        std::uint32_t user;
        int sent;
        Transport booked;
    };
    const Case cases[] = {
        {"UDP-Lite over IPv4", "udplite", NamespacePair::serverAddress4, 7490, nobody, 100, Transport::other(136)},
        {"UDP-Lite over IPv6", "udplite", NamespacePair::serverAddress6, 7491, nobody, 50, Transport::other(136)},
        {"ICMP echo from a ping socket", "ping", NamespacePair::serverAddress4, 0, nobody, 20, Transport::other(1)},
        {"ICMPv6 echo from a ping socket", "ping", NamespacePair::serverAddress6, 0, nobody, 20, Transport::other(58)},
        {"a raw socket's own IP protocol", "raw", NamespacePair::serverAddress4, 253, 0, 20, Transport::other(253)},
    };
    // How many of `count` packets reached the far side, sent at once, or
    // each after the answer to the one before: the connection tracker
    // drops an echo request that overtakes the first of its flow while that
    // one waits for its verdict.
    const auto through = [&](const Case& c, const fs::path& program, int count, bool inTurn = false) {
        const int family = c.server == std::string(NamespacePair::serverAddress4) ? AF_INET : AF_INET6;
        const std::string kind = c.transport;
        Fd far = kind == "udplite" ? farSide(family, SOCK_DGRAM, IPPROTO_UDPLITE, c.port)
                 : kind == "raw"   ? farSide(family, SOCK_RAW, c.port, 0)
                                   : Fd();
        auto client = start(c.user, program,
                            {c.transport, c.server, std::to_string(c.port), inTurn ? "--datagrams" : "--burst",
                             std::to_string(count), "--wait", "1"});
        const auto output = finish(*client);
        // The far side's kernel answers each echo request that reaches it.
        const int reached = kind != "ping" ? drain(far.fd)
                            : inTurn       ? (probeOutcome(output) == "answered" ? count : -1)
                                           : answeredOf(output);
        return std::make_pair(reached, output);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [refused, said] = through(c, probePath, c.sent);
        EXPECT_EQ(refused, 0) << "of " << c.sent << "; " << said;
        const auto booked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.transport == c.booked && r.flow.destination.address == std::optional<std::string>(c.server);
            },
            1);
        EXPECT_FALSE(booked.empty()) << "the flow is booked";
        for (const auto& record : booked) {
            EXPECT_EQ(record.flow.process.path, probePath.string());
            EXPECT_EQ(record.verdict, Verdict::deny);
            EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(c.server));
        }

        const bool inTurn = std::string(c.transport) == "ping";
        const auto queued = queuedFlowPackets(pair->client());
        const auto [allowed, allowedSaid] = through(c, allowedPath, 5, inTurn);
        EXPECT_EQ(allowed, 5) << "the allowed program's; " << allowedSaid;
        // Once decided, its socket's further packets pass in the kernel.
        if (inTurn) {
            EXPECT_EQ(queuedFlowPackets(pair->client()) - queued, 1);
        }
    }

    // The kernel finds the far side again by itself, in both families.
    ASSERT_EQ(netfilter::testing::shell("ip -n " + pair->client().name() + " neigh flush all"), 0);
    for (const Case& c : {cases[0], cases[1]}) {
        SCOPED_TRACE(std::string("after the neighbours were forgotten: ") + c.what);
        EXPECT_EQ(through(c, allowedPath, 3).first, 3);
    }
    // An ICMP error for a datagram to a port here where nobody listens.
    Fd asking = farSide(AF_INET, SOCK_DGRAM, 0, 0);
    const auto closed = socketAddress(AF_INET, NamespacePair::clientAddress4, 7499);
    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&closed), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::send(asking.fd, "x", 1, 0), 1);
    ASSERT_TRUE(netfilter::testing::waitFor(asking.fd, POLLIN, 5000)) << "the port unreachable error came back";
    char byte;
    EXPECT_EQ(::recv(asking.fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}


// The profile's folder made writable by every user (a mistake of the
// administrator's): any user can then move the root-owned profile away,
// which read as the profile's removal and turned Block Everything into
// the user's own mode. The filter keeps the policy in force, and its status
// says why; the user's program stays blocked, the allowed one passes.
TEST_F(DaemonBlockingEverything, AProfileMovedAwayThroughAFolderAnyoneMayWriteLeavesThePolicyInForce) {
    ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(profile.parent_path().c_str(), 0777), 0);
    Child mover("", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/mv",
                     profile.string(), (profile.parent_path() / "elsewhere.plist").string()},
                scratch.path / "mover.log");
    ASSERT_EQ(mover.wait(10s), 0) << mover.output();
    ASSERT_FALSE(fs::exists(profile)) << "uid 65534 moved the profile away";

    // The upkeep reads the profile every few seconds; its word shows in the
    // status. A minute is far beyond a pass on any machine.
    FilterStatus status;
    bool said = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !said && std::chrono::steady_clock::now() < end;) {
        status = daemon->call(daemon->client().status());
        for (const auto& warning : status.warnings)
            said = said || warning.find("every user can write the folder " + profile.parent_path().string()) !=
                               std::string::npos;
        if (!said) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(said) << "the status says why the profile is not taken in";
    EXPECT_EQ(status.mode, FilterMode::blockEverything());
    EXPECT_TRUE(status.managedPolicy);
    EXPECT_TRUE(status.modeLocked);

    const auto reached = [&](const fs::path& program, std::uint16_t port) {
        Fd far = farSide(AF_INET, SOCK_DGRAM, 0, port);
        auto client = start(nobody, program, {"udp", NamespacePair::serverAddress4, std::to_string(port), "--burst", "5",
                                              "--wait", "1"});
        const auto output = finish(*client);
        return std::make_pair(drain(far.fd), output);
    };
    const auto [blocked, blockedOutput] = reached(probePath, 7495);
    EXPECT_EQ(blocked, 0) << blockedOutput;
    const auto [allowed, allowedOutput] = reached(allowedPath, 7496);
    EXPECT_EQ(allowed, 5) << allowedOutput;
}

// The same daemon as its unit runs it: with only the unit's capabilities,
// and the BPF file system that systemd mounts at /sys/fs/bpf.
class DaemonUnderItsUnit : public DaemonBlockingEverything {
protected:
    std::optional<std::vector<std::string>> startedThrough(std::string& whyNot) override {
        return asUnderItsUnit(whyNot);
    }
};

// A program the profile allows sends one datagram from a port and ends; then
// another user's program, which nothing allows, sends from the same port to
// the same place while the kernel still keeps the allowed flow. Its
// datagrams come from another socket than the one the flow was allowed for:
// the firewall's match hands them to the daemon, which knows their socket's
// program from the firewall's record of the sender, refuses them and books
// the flow as that program's.
TEST_F(DaemonUnderItsUnit, AnotherUsersDatagramsOnAFlowJustAllowedAreDecidedForThem) {
    const std::string said = "A UDP connection's verdict also holds for other programs' sockets";
    for (const auto& warning : daemon->call(daemon->client().status()).warnings)
        EXPECT_FALSE(warning.starts_with(said)) << warning;
    struct Case {
        const char* what;
        int family;
        const char* server;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, NamespacePair::serverAddress4, 7495},
        {"IPv6", AF_INET6, NamespacePair::serverAddress6, 7496},
    };
    constexpr int sent = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd far = farSide(c.family, SOCK_DGRAM, 0, c.port);
        const std::vector<std::string> flow{"udp", c.server, std::to_string(c.port), "--from-port",
                                            std::to_string(c.port + 40000)};
        // It waits a second for an answer that does not come, then ends.
        auto once = flow;
        once.insert(once.end(), {"--wait", "1"});
        const auto allowed = start(1000, allowedPath, once);
        const auto allowedOutput = finish(*allowed);
        EXPECT_EQ(drain(far.fd), 1) << "the allowed datagram arrived; " << allowedOutput;

        auto burst = flow;
        burst.insert(burst.end(), {"--unconnected", "--burst", std::to_string(sent), "--wait", "1"});
        auto other = start(nobody, probePath, burst);
        const auto output = finish(*other);
        EXPECT_EQ(drain(far.fd), 0) << "of " << sent << " datagrams; " << output;

        const auto booked = records(
            [&](const ConnectionRecord& r) { return r.flow.destination.port == c.port && r.verdict == Verdict::deny; },
            1);
        ASSERT_FALSE(booked.empty()) << "the other program's flow is booked; " << output;
        for (const auto& record : booked) {
            EXPECT_EQ(record.flow.process.path, probePath.string()) << "never booked as the allowed program's";
            EXPECT_EQ(record.flow.process.pid, other->pid());
        }
    }
}

// The same, once the daemon has lost its filing of the socket the flow was
// allowed for, while the kernel still keeps the flow and the allow in its
// connection mark: the table of filings (65,536 flows, the oldest forgotten
// when it is full) filled past its size, or the filter restarted. The other
// program's datagrams follow each other closely for a while, so that any of
// them sent before its verdict reaches the mark would ride the allow.
TEST_F(DaemonUnderItsUnit, AnotherUsersDatagramsRideNoAllowedFlowWhoseFilingIsGone) {
    // The kernel keeps the allowed flow for as long as a loaded machine
    // takes to restart the filter.
    ASSERT_EQ(netfilter::testing::shell(pair->client().exec() +
                                        "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=300"),
              0);
    struct Family {
        const char* what;
        int family;
        const char* client;
        const char* server;
    };
    const Family families[] = {
        {"IPv4", AF_INET, NamespacePair::clientAddress4, NamespacePair::serverAddress4},
        {"IPv6", AF_INET6, NamespacePair::clientAddress6, NamespacePair::serverAddress6},
    };
    const auto fillFilings = [&] {
        Fd filings = heldMap(daemon->process().pid(), "udp_deciders");
        ASSERT_GE(filings.fd, 0) << "the daemon's table of filings";
        // Three times its size, of flows nobody has. The kernel keeps what
        // was filed last on each processor aside until that processor files
        // more: some are filed on each first.
        cpu_set_t allowed;
        ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
        std::vector<int> processors;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
        struct Restored {
            cpu_set_t& allowed;
            ~Restored() { ::sched_setaffinity(0, sizeof allowed, &allowed); }
        } restored{allowed};
        const auto onProcessor = [&](std::uint32_t i) {
            if (i % 1024 != 0 || i / 1024 >= processors.size()) return;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processors[i / 1024], &one);
            ::sched_setaffinity(0, sizeof one, &one);
        };
        for (std::uint32_t i = 0; i < 3 * 65536; ++i) {
            onProcessor(i);
            if (i == 1024 * processors.size()) ::sched_setaffinity(0, sizeof allowed, &allowed);
            DecidedFlowKey key;
            key.family = AF_INET;
            std::memcpy(key.local, &i, sizeof i);
            key.localPort = 1;
            key.remotePort = 1;
            const std::uint64_t cookie = i + 1;
            bpf_attr update{};
            update.map_fd = static_cast<std::uint32_t>(filings.fd);
            update.key = reinterpret_cast<std::uint64_t>(&key);
            update.value = reinterpret_cast<std::uint64_t>(&cookie);
            update.flags = BPF_ANY;
            ASSERT_EQ(bpfCall(BPF_MAP_UPDATE_ELEM, update), 0) << std::strerror(errno);
        }
    };
    const auto restartFilter = [&] {
        daemon.reset();
        std::string whyNot;
        const auto through = asUnderItsUnit(whyNot);
        ASSERT_TRUE(through) << whyNot;
        const auto folder = scratch.path / "again";
        fs::create_directories(folder);
        daemon = Daemon::start(*pair, folder, whyNot, {"--managed-preferences", profile.string()},
                               std::chrono::seconds(20), *through);
        ASSERT_TRUE(daemon) << whyNot;
    };
    struct Way {
        const char* what;
        std::function<void()> loseFilings;
        std::uint16_t port;
    };
    const Way ways[] = {
        {"the table of filings filled past its size", fillFilings, 7497},
        {"the filter restarted", restartFilter, 7499},
    };
    constexpr int sent = 2000;
    // Packets handed to any of the daemon's queues for new flows so far.
    const auto queued = [&] {
        const netfilter::RuleLayout layout;
        std::int64_t all = 0;
        for (const auto queue : {layout.flowQueue, layout.overShareQueue, layout.ownShareQueue})
            all += queuedSoFar(pair->client(), queue);
        return all;
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        // Each family on a port of its own, from the same local ports: each
        // a flow, and a try at catching the other program's verdict on
        // its way.
        const std::uint16_t froms[] = {static_cast<std::uint16_t>(way.port + 40000),
                                       static_cast<std::uint16_t>(way.port + 41000),
                                       static_cast<std::uint16_t>(way.port + 42000)};
        std::vector<Fd> far;
        for (std::size_t i = 0; i < std::size(families); ++i) {
            const auto& f = families[i];
            SCOPED_TRACE(f.what);
            const auto port = static_cast<std::uint16_t>(way.port + i);
            far.push_back(farSide(f.family, SOCK_DGRAM, 0, port));
            // Each waits a second for an answer that does not come, then ends.
            std::vector<std::unique_ptr<Child>> allowed;
            for (const std::uint16_t from : froms)
                allowed.push_back(start(1000, allowedPath,
                                        {"udp", f.server, std::to_string(port), "--from-port", std::to_string(from),
                                         "--wait", "1"}));
            std::string outputs;
            for (auto& one : allowed) outputs += finish(*one);
            EXPECT_EQ(drainExpecting(far.back().fd, std::size(froms)), static_cast<int>(std::size(froms)))
                << "the allowed datagrams arrived; " << outputs;
        }
        way.loseFilings();
        if (HasFatalFailure()) return;
        for (std::size_t i = 0; i < std::size(families); ++i) {
            for (const std::uint16_t from : froms) {
                const auto& f = families[i];
                SCOPED_TRACE(std::string(f.what) + " from port " + std::to_string(from));
                const auto port = static_cast<std::uint16_t>(way.port + i);
                // What the other program finds: the allowed flow, with nothing
                // filed for it.
                const auto mark = udpFlowMark(pair->client(), from, port);
                ASSERT_TRUE(mark) << "the kernel keeps the allowed flow";
                EXPECT_EQ(*mark & 0x30000000u, 0x10000000u) << "its mark holds the allow";
                Fd filings = heldMap(daemon->process().pid(), "udp_deciders");
                ASSERT_GE(filings.fd, 0);
                auto key = decidedFlowKey(f.family, f.client, f.server, from, port);
                std::uint64_t cookie = 0;
                bpf_attr lookup{};
                lookup.map_fd = static_cast<std::uint32_t>(filings.fd);
                lookup.key = reinterpret_cast<std::uint64_t>(&key);
                lookup.value = reinterpret_cast<std::uint64_t>(&cookie);
                ASSERT_NE(bpfCall(BPF_MAP_LOOKUP_ELEM, lookup), 0) << "no socket is filed for the flow";

                // The other program's first datagrams wait for the held daemon,
                // enough to fill one read of the queue (16), whose verdicts go
                // out together once all are decided: a socket filed as the
                // flow's before its verdict is out has what it sends meanwhile
                // ride the allow. It sends without pause, so something goes
                // then; where the daemon was not held, its first datagram
                // would be read alone, its verdict out at once.
                const std::int64_t queuedBefore = queued();
                Stopped held(daemon->process());
                const auto other =
                    start(nobody, probePath,
                          {"udp", f.server, std::to_string(port), "--from-port", std::to_string(from), "--unconnected",
                           "--burst", std::to_string(sent), "--gap", "0", "--wait", "0.5"});
                bool waits = false;
                for (const auto end = std::chrono::steady_clock::now() + 20s;
                     !waits && std::chrono::steady_clock::now() < end;)
                    if (!(waits = queued() - queuedBefore >= 16)) std::this_thread::sleep_for(50us);
                ASSERT_TRUE(waits) << "the other program's first datagrams wait for the held daemon; "
                                   << other->output();
                held.release();
                const auto output = finish(*other);
                EXPECT_EQ(drain(far[i].fd), 0) << "of " << sent << " datagrams; " << output;
                const auto booked = records(
                    [&](const ConnectionRecord& r) {
                        return r.flow.destination.port == port && r.verdict == Verdict::deny &&
                               r.flow.process.pid == other->pid();
                    },
                    1);
                EXPECT_FALSE(booked.empty()) << "the other program's flow is booked for it; " << output;
            }
        }
    }
}

// Where the BPF program cannot be loaded (a kernel before 5.14, or one that
// refuses it) the daemon finds a flow's program in /proc, and it does so
// with the unit's capabilities: another user's program is named by its
// file, so rules for its path apply to it, allow and deny alike. Taken the
// right to read other users' processes, the daemon says so in its status.
class DaemonUnderItsUnitWithoutBpf : public DaemonBlockingEverything {
protected:
    std::optional<std::vector<std::string>> startedThrough(std::string& whyNot) override {
        return asUnderItsUnit(whyNot, {"bpf"});
    }

    // The daemon again under the unit without BPF (and without `alsoWithout`),
    // with a profile of `mode` and one managed rule for `program`'s path.
    void restart(const std::string& name, const std::string& mode, const std::string& action, const fs::path& program,
                 std::vector<std::string> alsoWithout = {}) {
        daemon.reset();
        const auto folder = scratch.path / name;
        fs::create_directories(folder / "managed");
        const auto policy = folder / "managed" / "profile.plist";
        std::ofstream(policy) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                 "<key>StartMode</key><string>"
                              << mode
                              << "</string><key>ManagedRules</key><array><dict><key>Action</key><string>" << action
                              << "</string><key>AppType</key><string>path</string><key>AppValue</key><string>"
                              << program.string() << "</string></dict></array></dict></plist>\n";
        std::string whyNot;
        alsoWithout.insert(alsoWithout.begin(), "bpf");
        const auto through = asUnderItsUnit(whyNot, alsoWithout);
        ASSERT_TRUE(through) << whyNot;
        daemon = Daemon::start(*pair, folder, whyNot, {"--managed-preferences", policy.string()},
                               std::chrono::seconds(20), *through);
        ASSERT_TRUE(daemon) << whyNot;
    }

    // What uid 1000's `program` came to, connecting over TCP to `port`, and
    // the program its flow was booked for.
    std::pair<std::string, std::string> connect(const fs::path& program, std::uint16_t port) {
        Fd server = pair->serve(AF_INET, SOCK_STREAM, port);
        auto client = start(1000, program, {"tcp", NamespacePair::serverAddress4, std::to_string(port), "--wait", "1"});
        const auto output = finish(*client);
        const auto booked =
            records([&](const ConnectionRecord& r) { return r.flow.destination.port == port; }, 1);
        return {probeOutcome(output) + " (" + output + ")", booked.empty() ? "nothing" : booked.front().flow.process.path};
    }

    bool saysOthersAreHidden() {
        for (const auto& warning : daemon->call(daemon->client().status()).warnings)
            if (warning.starts_with("The filter cannot name other users' programs")) return true;
        return false;
    }
};

TEST_F(DaemonUnderItsUnitWithoutBpf, AnotherUsersProgramIsNamedSoTheRulesForItsPathApply) {
    ASSERT_TRUE(daemon->process().waitForOutput("an index of the sockets in /proc", 5s))
        << "the daemon runs without its BPF program";
    EXPECT_FALSE(saysOthersAreHidden());
    // Block Everything, a managed rule allowing the one program.
    auto [outcome, program] = connect(allowedPath, 7481);
    EXPECT_TRUE(outcome.starts_with("connected")) << outcome;
    EXPECT_EQ(program, allowedPath.string());
    std::tie(outcome, program) = connect(probePath, 7482);
    EXPECT_TRUE(outcome.starts_with("refused")) << outcome;
    EXPECT_EQ(program, probePath.string());

    // Block List, a managed rule denying the probe.
    restart("blocklist", "blocklist", "deny", probePath);
    if (HasFatalFailure()) return;
    std::tie(outcome, program) = connect(probePath, 7483);
    EXPECT_TRUE(outcome.starts_with("refused")) << outcome;
    EXPECT_EQ(program, probePath.string());
    std::tie(outcome, program) = connect(allowedPath, 7484);
    EXPECT_TRUE(outcome.starts_with("connected")) << outcome;

    restart("hidden", "block", "allow", allowedPath, {"dac_read_search"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(saysOthersAreHidden()) << "the status says the filter cannot name other users' programs";
}

// The daemon in the mounts its unit gives it (PrivateTmp=, PrivateDevices=):
// a /tmp, /var/tmp and /dev/shm of its own, which hold none of the
// machine's files; its data folder (in the test's scratch folder, in the
// machine's /tmp) is carried into its own /tmp, and so is its executable
// where the build folder is in one of them. The test's mount namespace
// stands for the machine's: its root is the first process's there, as the
// machine's is on a machine.
class DaemonInItsUnitsMounts : public DaemonBlockingEverything {
protected:
    std::optional<std::vector<std::string>> startedThrough(std::string& whyNot) override {
        auto unit = asUnderItsUnit(whyNot);
        if (!unit) return unit;
        std::vector<std::string> through{
            "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "exec 3<\"$1\" 4<\"$3\" && for private in /tmp /var/tmp /dev/shm; do mount -t tmpfs -o mode=1777 "
            "tmpfs \"$private\" || exit 125; done && mkdir -p \"$1\" && mount --no-canonicalize --bind "
            "/proc/self/fd/3 \"$1\" && { [ -e \"$3\" ] || { mkdir -p \"${3%/*}\" && : >\"$3\" && mount "
            "--no-canonicalize --bind /proc/self/fd/4 \"$3\"; }; } && exec 3<&- 4<&- && mount --bind \"/proc/$2\" "
            "/proc/1 && shift 3 && exec \"$@\"",
            "sh", scratch.path.string(), std::to_string(::getpid()), filterExecutable().string()};
        through.insert(through.end(), unit->begin(), unit->end());
        return through;
    }

    // The daemon again in those mounts, with the profile as it is now.
    void restartInItsMounts() {
        daemon.reset();
        std::string whyNot;
        const auto through = startedThrough(whyNot);
        ASSERT_TRUE(through) << whyNot;
        const auto folder = scratch.path / "again";
        fs::create_directories(folder);
        daemon = Daemon::start(*pair, folder, whyNot, {"--managed-preferences", profile.string()},
                               std::chrono::seconds(20), *through);
        ASSERT_TRUE(daemon) << whyNot;
    }
};

// Programs in the machine's /tmp and /var/tmp, and one on a file system
// mounted in its /tmp (as a self-mounting application image runs), are the
// files at their paths as the machine sees them, though the filter's own
// /tmp is another: Block Everything lets them out by their managed rules,
// and books them under their paths. A program that a user mounts over
// /usr/bin/curl in a mount namespace of their own is still not the file at
// that path: curl's rule is not its.
TEST_F(DaemonInItsUnitsMounts, ProgramsInTheMachinesTmpAreTheFilesAtTheirPaths) {
    // A folder in /var/tmp, and an image mounted in /tmp, of the test's.
    struct VarTmpFolder {
        fs::path path;
        VarTmpFolder() {
            char pattern[] = "/var/tmp/tervanquil-test-XXXXXX";
            if (::mkdtemp(pattern)) path = pattern;
        }
        ~VarTmpFolder() {
            std::error_code ignored;
            if (!path.empty()) fs::remove_all(path, ignored);
        }
    } varTmp;
    ASSERT_FALSE(varTmp.path.empty()) << std::strerror(errno);
    ASSERT_EQ(::chmod(varTmp.path.c_str(), 0755), 0);
    const fs::path image = shared.path / "image";
    fs::create_directory(image);
    ASSERT_EQ(::mount("tmpfs", image.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    struct Unmounted {
        fs::path at;
        ~Unmounted() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmounted{image};
    const fs::path inVarTmp = varTmp.path / "var-probe", inImage = image / "image-probe",
                   impostor = shared.path / "impostor", worn = "/usr/bin/curl";
    for (const auto& copy : {inVarTmp, inImage, impostor}) fs::copy_file(probePath, copy);
    writeProfile("block", rule("allow", "path", allowedPath.string()) + rule("allow", "path", inVarTmp.string()) +
                              rule("allow", "path", inImage.string()) + rule("allow", "path", worn.string()));
    restartInItsMounts();
    if (HasFatalFailure()) return;
    const fs::path itsRoot = "/proc/" + std::to_string(daemon->process().pid()) + "/root";
    for (const auto& program : {allowedPath, inVarTmp, inImage})
        ASSERT_FALSE(fs::exists(itsRoot / program.relative_path())) << program << " is not in the filter's mounts";

    struct Case {
        const char* what;
        fs::path program;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"a program in /tmp", allowedPath, 7531},
        {"a program in /var/tmp", inVarTmp, 7532},
        {"a program on a file system mounted in /tmp", inImage, 7533},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd server = pair->serve(AF_INET, SOCK_STREAM, c.port);
        auto client = start(1000, c.program, {"tcp", NamespacePair::serverAddress4, std::to_string(c.port)});
        const auto output = finish(*client);
        EXPECT_EQ(probeOutcome(output), "connected") << output;
        const auto booked = records([&](const ConnectionRecord& r) { return r.flow.destination.port == c.port; }, 1);
        ASSERT_EQ(booked.size(), 1u);
        EXPECT_EQ(booked.front().flow.process.path, c.program.string());
        EXPECT_EQ(booked.front().verdict, Verdict::allow);
    }

    // Where users may make no mount namespace of their own, root's (a
    // container's, a service's) wears the file the same way.
    std::vector<std::string> wearing{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/unshare", "--user",        "--map-root-user", "--mount"};
    {
        auto tried = wearing;
        tried.push_back("/bin/true");
        Child probeUsers("", tried, scratch.path / "userns.log");
        if (probeUsers.wait(10s).value_or(-1) != 0) wearing = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    }
    wearing.insert(wearing.end(), {"/bin/sh", "-c",
                                   "mount --bind '" + impostor.string() + "' " + worn.string() + " && exec " +
                                       worn.string() + " tcp " + NamespacePair::serverAddress4 + " 7534"});
    Fd server = pair->serve(AF_INET, SOCK_STREAM, 7534);
    Child wearer(pair->client().name(), wearing, scratch.path / "impostor.log");
    const auto output = finish(wearer);
    EXPECT_EQ(probeOutcome(output), "refused") << output;
    EXPECT_FALSE(netfilter::testing::waitFor(server.fd, POLLIN, 10000)) << "a connection reached the far side";
    const auto booked = records([](const ConnectionRecord& r) { return r.flow.destination.port == 7534; }, 1);
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked.front().flow.process.path, worn.string() + " (not the file at this path)");
    EXPECT_EQ(booked.front().verdict, Verdict::deny);
}

// Any user may put a routing header of up to 2,040 bytes on an IPv6
// socket, which moves the TCP or UDP header far behind the IP header. The
// flow is decided all the same: in Block Everything, as another user than
// root, the other program's datagrams and connection are refused and
// booked; the allowed program's, behind the same header, pass. So too
// where the daemon may not load its BPF program.
TEST_F(DaemonBlockingEverything, ALongHeaderChainHidesNoFlowFromTheFilter) {
    ASSERT_TRUE(pair->carryLongHeaders());
    struct Case {
        const char* what;
        const char* transport;
        int segments;
        std::uint32_t user;
        std::uint16_t port;
    };
    constexpr int sent = 20;
    const auto attack = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        const bool udp = c.transport == std::string("udp");
        const std::string port = std::to_string(c.port), segments = std::to_string(c.segments);
        Fd far = udp ? farSide(AF_INET6, SOCK_DGRAM, 0, c.port) : pair->serve(AF_INET6, SOCK_STREAM, c.port);
        // A connection's outcome comes as soon as it is decided: its wait is
        // only a deadline. Datagrams wait for answers that never come.
        const auto run = [&](const fs::path& program, int datagrams) {
            std::vector<std::string> arguments{c.transport, NamespacePair::serverAddress6, port, "--routing-header",
                                               segments, "--wait", udp ? "1" : "30"};
            if (udp) arguments.insert(arguments.end(), {"--burst", std::to_string(datagrams)});
            auto client = start(c.user, program, arguments);
            return finish(*client);
        };
        const auto refused = run(probePath, sent);
        if (udp)
            EXPECT_EQ(drain(far.fd), 0) << "of " << sent << " datagrams; " << refused;
        else
            EXPECT_EQ(probeOutcome(refused), "refused") << refused;
        const auto booked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.destination.port == c.port && r.flow.process.path == probePath.string();
            },
            1);
        EXPECT_FALSE(booked.empty()) << "the flow is booked";
        for (const auto& record : booked) {
            EXPECT_EQ(record.verdict, Verdict::deny);
            EXPECT_EQ(record.flow.transport, udp ? Transport::udp() : Transport::tcp());
        }

        const auto allowed = run(allowedPath, 5);
        if (udp)
            EXPECT_EQ(drainExpecting(far.fd, 5), 5) << allowed;
        else
            EXPECT_EQ(probeOutcome(allowed), "connected") << allowed;
    };
    for (const Case& c : {Case{"UDP behind 20 segments (328 bytes)", "udp", 20, nobody, 7701},
                          Case{"UDP behind 127 segments (2,040 bytes)", "udp", 127, 1000, 7702},
                          Case{"TCP behind 20 segments", "tcp", 20, nobody, 7703},
                          Case{"TCP behind 127 segments", "tcp", 127, 1000, 7704}})
        attack(c);

    restartWithoutBpf();
    if (HasFatalFailure()) return;
    for (const Case& c : {Case{"without BPF: UDP behind 127 segments", "udp", 127, nobody, 7705},
                          Case{"without BPF: TCP behind 127 segments", "tcp", 127, 1000, 7706}})
        attack(c);
}

// A raw socket of the far side that sees every TCP segment that reaches it,
// from the TCP header on, and the address it was sent to.
class TcpSegments {
public:
    explicit TcpSegments(const NamespacePair& pair) {
        NetworkNamespace::Entered there(pair.server());
        fd_ = Fd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
        const int on = 1;
        if (::setsockopt(fd_.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) fd_ = Fd();
    }
    bool open() const { return fd_.fd >= 0; }
    // Reads what came so far: the segments that carry `text`, and those
    // with SYN from the local port `from`.
    std::pair<int, int> read(std::string_view text, std::uint16_t from) {
        return readUntil(text, from, std::chrono::steady_clock::now());
    }
    // Reads what comes until `deadline`, as read() does.
    std::pair<int, int> readUntil(std::string_view text, std::uint16_t from,
                                  std::chrono::steady_clock::time_point deadline) {
        int carrying = 0, syns = 0;
        char segment[65536];
        ssize_t got;
        const auto left = [&] {
            return static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
        iovec vector{segment, sizeof segment};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        while (netfilter::testing::waitFor(fd_.fd, POLLIN, left()) &&
               (message.msg_control = control, message.msg_controllen = sizeof control,
                got = ::recvmsg(fd_.fd, &message, MSG_DONTWAIT)) >= 20) {
            const std::string_view bytes(segment, static_cast<std::size_t>(got));
            char to[INET6_ADDRSTRLEN] = {};
            for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part))
                if (part->cmsg_level == IPPROTO_IPV6 && part->cmsg_type == IPV6_PKTINFO)
                    ::inet_ntop(AF_INET6, &reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(part))->ipi6_addr, to,
                                sizeof to);
            seen_.push_back({to, std::string(bytes)});
            if (bytes.find(text) != std::string_view::npos) ++carrying;
            const auto source = static_cast<std::uint16_t>((static_cast<std::uint8_t>(segment[0]) << 8) |
                                                           static_cast<std::uint8_t>(segment[1]));
            if (source == from && (segment[13] & 0x02)) ++syns;
        }
        return {carrying, syns};
    }
    // Of every segment read so far, the SYNs from local port `from` to `to`:
    // how many sequence numbers they began at, one for each socket that sent
    // them (a SYN sent again keeps its socket's).
    int synSequences(std::uint16_t from, std::string_view to) const {
        std::set<std::uint32_t> sequences;
        for (const Seen& seen : seen_) {
            const auto& s = seen.segment;
            if (s.size() < 20 || seen.to != to || !(s[13] & 0x02) || (s[13] & 0x10)) continue;
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
            if (((byte(0) << 8) | byte(1)) != from) continue;
            sequences.insert((std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                             (std::uint32_t{byte(6)} << 8) | byte(7));
        }
        return static_cast<int>(sequences.size());
    }
    // Of every segment read so far, those that carry `text` (to `to` only,
    // where given).
    int carried(std::string_view text, std::string_view to = {}) const {
        return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& seen) {
            return seen.segment.find(text) != std::string::npos && (to.empty() || seen.to == to);
        }));
    }

private:
    struct Seen {
        std::string to, segment;
    };
    Fd fd_;
    std::vector<Seen> seen_;
};

// The far side's second address, where a routing header sends what a socket
// connected to its first one.
constexpr const char* elsewhereAddress = "fd00:211::3";
bool addElsewhere(const NamespacePair& pair) {
    return netfilter::testing::shell("ip -n " + pair.server().name() + " addr add " + elsewhereAddress +
                                     "/64 dev veth-s nodad") == 0;
}

// A TCP listener on the server side's address elsewhere, closed (-1) where
// it cannot listen there.
Fd listenElsewhere(const NamespacePair& pair, std::uint16_t port, int backlog) {
    NetworkNamespace::Entered inside(pair.server());
    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto at = socketAddress(AF_INET6, elsewhereAddress, port);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&at), sizeOf(AF_INET6)) != 0 ||
        ::listen(listener.fd, backlog) != 0)
        return Fd();
    return listener;
}

// Any user may set a routing header on a socket: its packets are then
// addressed to the header's segment, while the socket keeps the address it
// connected to. A program that may reach D, or whose own rule refuses Z,
// connects to D and then sets a header whose one segment is Z: its data
// (with the FIN, which the connection tracker calls invalid on addresses it
// never saw) and its datagrams are decided for Z and for the program, and
// refused and booked; nothing of them reaches Z. Nor once the program has
// closed the socket at once: the kernel sends the segment again and again
// for seconds, from a socket no program holds, and each time it is decided
// for the socket's program. Without the BPF program, which tells the
// filter the socket, they are refused all the same, unbooked where the
// filter cannot tell whose they are.
TEST_F(DaemonBlockingEverything, ARoutingHeaderSendsNothingWhereTheProgramMayNotGo) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_TRUE(addElsewhere(*pair));
    const std::string there = NamespacePair::serverAddress6, elsewhere = elsewhereAddress;
    TcpSegments segments(*pair);
    ASSERT_TRUE(segments.open());
    struct Mode {
        const char* what;
        const char* mode;
        std::string rules;
        bool bpf = true; // else the program is not known: the socket is not found by its packets' addresses
        std::string more = "";
        bool datagrams = true;
    };
    const std::string anyToThere = rule("allow", "path", allowedPath.string()) + rule("allow", "any", "", there);
    const Mode modes[] = {
        {"Block Everything, any program may reach the first address", "block", anyToThere},
        {"Block List, the program's own rule refuses the second address", "blocklist",
         rule("deny", "path", probePath.string(), elsewhere)},
        {"Block Everything without BPF", "block", anyToThere, false},
        {"Block List without BPF", "blocklist", rule("deny", "path", probePath.string(), elsewhere), false, "",
         false},
        {"Ask, nobody answers", "ask", anyToThere, true,
         "<key>PromptTimeoutSeconds</key><integer>1</integer><key>PromptFallback</key><string>deny</string>"},
    };
    std::uint16_t port = 7720;
    int started = 0;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        writeProfile(mode.mode, mode.rules, mode.more);
        daemon.reset();
        std::string whyNot;
        // Without BPF as its unit runs it, on a kernel that will not load
        // the program.
        std::vector<std::string> wrapper;
        if (!mode.bpf) {
            const auto underItsUnit = asUnderItsUnit(whyNot, {"bpf"});
            ASSERT_TRUE(underItsUnit) << whyNot;
            wrapper = *underItsUnit;
        }
        daemon = Daemon::start(*pair, scratch.path / ("mode-" + std::to_string(started++)), whyNot,
                               {"--managed-preferences", profile.string()}, std::chrono::seconds(60), wrapper);
        ASSERT_TRUE(daemon) << whyNot;
        // The program that closes its socket at once goes first: the far
        // side is watched for what the kernel sends again for it while the
        // others run, and for at least 10 s after it ended.
        std::vector<std::pair<std::string, std::string>> closed; // its text, and what it said
        auto watchedUntil = std::chrono::steady_clock::now();
        Fd listeners[3];
        for (const char* transport : {"tcp-closed-at-once", "tcp", "udp"}) {
            SCOPED_TRACE(transport);
            const bool udp = transport == std::string("udp"), atOnce = transport == std::string("tcp-closed-at-once");
            if (udp && !mode.datagrams) continue;
            const std::string text = "detour-" + std::to_string(port);
            Fd& listener = listeners[udp ? 2 : atOnce ? 0 : 1];
            listener = udp ? Fd() : pair->serve(AF_INET6, SOCK_STREAM, port);
            Fd datagrams = udp ? farSide(AF_INET6, SOCK_DGRAM, 0, port) : Fd();
            std::vector<std::string> arguments{udp ? "udp" : "tcp", there,   std::to_string(port), "--via-once-connected",
                                               elsewhere,           "--send", text, "--wait", udp ? "1" : "30"};
            if (udp) arguments.insert(arguments.end(), {"--burst", "5"});
            if (atOnce) arguments.push_back("--exit-after-send");
            auto client = start(nobody, probePath, arguments);
            const auto output = finish(*client);
            if (udp)
                EXPECT_EQ(drain(datagrams.fd), 0) << output;
            else
                EXPECT_EQ(probeOutcome(output), "sent") << "connected where it may; " << output;
            if (atOnce) {
                closed.emplace_back(text, output);
                watchedUntil = std::chrono::steady_clock::now() + 12s;
            } else {
                EXPECT_EQ(segments.read(text, 0).first, 0) << "no segment carried the data; " << output;
            }
            // Without BPF the filter cannot tell whose a segment is that its
            // socket's addresses do not lead to: refused, and not booked as
            // anybody's.
            const auto booked = records(
                [&](const ConnectionRecord& r) {
                    return r.flow.destination.port == port &&
                           (!mode.bpf || r.flow.process.path == probePath.string()) &&
                           r.flow.destination.address == std::optional<std::string>(elsewhere);
                },
                !mode.bpf && !udp ? 0 : 1);
            if (mode.bpf || udp) {
                EXPECT_FALSE(booked.empty()) << "decided for where it goes, and booked; " << output;
            }
            for (const auto& record : booked) EXPECT_EQ(record.verdict, Verdict::deny);
            ++port;
        }
        segments.readUntil("", 0, watchedUntil);
        for (const auto& [text, output] : closed)
            EXPECT_EQ(segments.carried(text), 0) << "no segment of the socket closed at once carried the data; "
                                                 << output;
    }
}

// A connection that came in is its accepting program's too. One that sets
// a routing header toward Z on the socket it accepted, writes, and ends at
// once: its segment goes to the peer on the route the connection had, but
// once the peer's acknowledgement is lost, the kernel sends it again after
// the program ended, on a route found anew, to Z. Nothing of it reaches Z,
// with the BPF program and without. It reached out to nobody, so nothing
// tells the filter its program by the packets: they are refused.
TEST_F(DaemonBlockingEverything, AnAcceptedSocketsRoutingHeaderSendsNothingElsewhere) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_TRUE(addElsewhere(*pair));
    TcpSegments segments(*pair);
    ASSERT_TRUE(segments.open());
    std::uint16_t port = 7740;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        if (!bpf) {
            restartWithoutBpf();
            if (HasFatalFailure()) return;
        }
        const std::string text = "accepted-" + std::to_string(port);
        // Where the program, another user, sees it.
        const fs::path go = shared.path / ("send-" + std::to_string(port));
        auto server = start(nobody, probePath,
                            {"tcp", "::", std::to_string(port), "--accept", "--via-once-connected", elsewhereAddress,
                             "--send", text, "--exit-after-send", "--start-when", go.string(), "--wait", "30"});
        ASSERT_TRUE(server->waitForOutput("listening", 30s)) << server->output();
        Fd far;
        {
            NetworkNamespace::Entered there(pair->server());
            far = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // From the first address: the second is the header's segment.
            const auto from = socketAddress(AF_INET6, NamespacePair::serverAddress6, 0);
            ASSERT_EQ(::bind(far.fd, reinterpret_cast<const sockaddr*>(&from), sizeOf(AF_INET6)), 0);
            const auto to = socketAddress(AF_INET6, NamespacePair::clientAddress6, port);
            ASSERT_EQ(::connect(far.fd, reinterpret_cast<const sockaddr*>(&to), sizeOf(AF_INET6)), 0)
                << std::strerror(errno);
        }
        ASSERT_TRUE(server->waitForOutput("accepted", 30s)) << server->output();
        // The peer's acknowledgements are lost from here on.
        const std::string lose = " OUTPUT -p tcp -d " + std::string(NamespacePair::clientAddress6) + " --dport " +
                                 std::to_string(port) + " -j DROP";
        ASSERT_EQ(netfilter::testing::shell(pair->server().exec() + "ip6tables -A" + lose), 0);
        std::ofstream(go).put('\n');
        const auto output = finish(*server);
        EXPECT_EQ(probeOutcome(output), "sent") << output;
        segments.readUntil(text, 0, std::chrono::steady_clock::now() + 12s);
        netfilter::testing::shell(pair->server().exec() + "ip6tables -D" + lose);
        EXPECT_EQ(segments.carried(text, elsewhereAddress), 0)
            << "no segment carried the data to the header's segment; " << output;
        ++port;
    }
}

// A SYN is its own socket's. A program that an allowed program's user (or
// another) runs takes the local port the allowed program's connection just
// left, and connects with a routing header that addresses its SYN to where
// the allowed program went: the same addresses and ports on the wire, but
// another socket. It is decided for its own program and refused and
// booked; it neither passes on the allowed program's verdict nor is booked
// as that program's.
TEST_F(DaemonBlockingEverything, ASynIsDecidedForTheProgramOfItsOwnSocket) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_TRUE(addElsewhere(*pair));
    const std::string there = NamespacePair::serverAddress6, elsewhere = elsewhereAddress;
    TcpSegments segments(*pair);
    ASSERT_TRUE(segments.open());
    struct Case {
        const char* what;
        std::uint32_t user;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"another user", nobody, 7730}, Case{"the allowed program's user", 1000, 7731}}) {
        SCOPED_TRACE(c.what);
        Fd listener;
        {
            NetworkNamespace::Entered inside(pair->server());
            listener = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const auto at = socketAddress(AF_INET6, elsewhere.c_str(), c.port);
            ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&at), sizeOf(AF_INET6)), 0);
            ASSERT_EQ(::listen(listener.fd, 16), 0);
        }
        const std::string port = std::to_string(c.port), from = std::to_string(c.port + 40000);
        // Its connection ends with a reset: the port is free at once.
        auto allowed = start(1000, allowedPath, {"tcp", elsewhere, port, "--from-port", from, "--wait", "30"});
        const auto allowedOutput = finish(*allowed);
        ASSERT_EQ(probeOutcome(allowedOutput), "connected") << allowedOutput;
        ASSERT_EQ(segments.read("", c.port + 40000).second, 1) << "the allowed program's SYN";

        auto other = start(c.user, probePath, {"tcp", there, port, "--from-port", from, "--via", elsewhere, "--wait", "2"});
        const auto output = finish(*other);
        EXPECT_EQ(segments.read("", c.port + 40000).second, 0) << "no SYN of the other program went out; " << output;
        const auto booked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.destination.port == c.port && r.flow.process.path == probePath.string();
            },
            1);
        ASSERT_FALSE(booked.empty()) << "the other program's connection is booked; " << output;
        for (const auto& record : booked) {
            EXPECT_EQ(record.verdict, Verdict::deny);
            EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(elsewhere));
        }
        const auto allowedBooked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.destination.port == c.port && r.flow.process.path == allowedPath.string();
            },
            1);
        EXPECT_EQ(allowedBooked.size(), 1u) << "the allowed program's one connection, and nothing else as its";
    }
}

// A connection's verdict is its own socket's. An allowed program connects
// from local port P to Z; another user's program, which may reach D but not
// Z, binds P (once the connection is in TIME-WAIT or ended with a reset, or
// beside it while it is open), connects to D on Z's port, and sets a
// routing header toward Z: its segments carry exactly the allowed
// connection's addresses and ports, and the connection tracker takes some
// of them for that connection's. None of them reaches Z, with the BPF
// program and without, whether the rider keeps its socket a moment or
// closes it at once; and the open connection goes on as before.
TEST_F(DaemonBlockingEverything, ARoutingHeaderRidesNoOtherProgramsAllowedConnection) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_TRUE(addElsewhere(*pair));
    const std::string there = NamespacePair::serverAddress6, elsewhere = elsewhereAddress;
    writeProfile("block", rule("allow", "path", allowedPath.string()) + rule("allow", "any", "", there));
    TcpSegments segments(*pair);
    ASSERT_TRUE(segments.open());
    constexpr std::uint16_t port = 7750;
    const std::string portText = std::to_string(port);
    Fd toThere = pair->serve(AF_INET6, SOCK_STREAM, port), toElsewhere = listenElsewhere(*pair, port, 16);
    ASSERT_GE(toElsewhere.fd, 0);
    // As long as the victim itself waits for its connection.
    const auto accepted = [](const Fd& listener) {
        return netfilter::testing::waitFor(listener.fd, POLLIN, 30000)
                   ? Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC))
                   : Fd();
    };
    enum class Victim { timeWait, reset, open };
    constexpr int victims = 20;
    std::uint16_t from = 41000;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        restart(bpf);
        if (HasFatalFailure()) return;
        std::vector<std::string> riders, unseen;
        for (const Victim victim : {Victim::timeWait, Victim::reset, Victim::open}) {
            SCOPED_TRACE(victim == Victim::timeWait ? "TIME-WAIT" : victim == Victim::reset ? "reset" : "open");
            for (int i = 0; i < victims; ++i) {
                const std::string local = std::to_string(from++), held = "held-" + local;
                std::vector<std::string> arguments{"tcp", elsewhere, portText, "--from-port", local, "--wait", "30"};
                if (victim == Victim::timeWait) arguments.push_back("--fin");
                // The reset victim resets once its echo came, so the far side
                // has its connection first: a reset that overtook its
                // handshake's last ACK would leave the far side nothing.
                if (victim != Victim::timeWait) arguments.insert(arguments.end(), {"--send", held});
                auto allowed = start(1000, allowedPath, arguments);
                Fd far = accepted(toElsewhere);
                if (far.fd < 0) {
                    // Should the far side never see the victim's connection
                    // (once, on a loaded machine, it saw none within 10 s),
                    // that victim has no riders, and the others still do.
                    unseen.push_back(allowed->output());
                    continue;
                }
                char bytes[64];
                if (victim == Victim::open) {
                    ASSERT_EQ(::recv(far.fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(held.size()));
                } else {
                    if (victim == Victim::reset) {
                        ASSERT_EQ(::recv(far.fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(held.size()));
                        ASSERT_EQ(::send(far.fd, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
                    }
                    const auto output = finish(*allowed);
                    ASSERT_EQ(probeOutcome(output), "connected") << output;
                    // Its end read, the far side closes too: the connection
                    // waits out TIME-WAIT, or was reset already.
                    while (::recv(far.fd, bytes, sizeof bytes, 0) > 0) {
                    }
                    far = Fd();
                    if (victim == Victim::timeWait) std::this_thread::sleep_for(20ms);
                }
                for (const bool atOnce : {false, true}) {
                    const std::string text = "rider-" + local + (atOnce ? "-closed" : "-kept");
                    // Its connection may take a loaded daemon longer than the
                    // 0.2 s it keeps its socket once it has sent.
                    std::vector<std::string> rider{"tcp",  there, portText, "--from-port", local, "--via-once-connected",
                                                   elsewhere, "--send", text, "--wait", "10", "--keep", "0.2"};
                    if (atOnce) rider.push_back("--exit-after-send");
                    auto other = start(nobody, probePath, rider);
                    const auto output = finish(*other);
                    EXPECT_EQ(probeOutcome(output), "sent") << "connected where it may; " << output;
                    riders.push_back(text);
                    // Its connection to D, so the next finds room.
                    while (netfilter::testing::waitFor(toThere.fd, POLLIN, 0))
                        Fd(::accept4(toThere.fd, nullptr, nullptr, SOCK_CLOEXEC));
                }
                if (victim == Victim::open) {
                    // The echo in two parts: the allowed program acknowledges
                    // the first on its connection, and reads the second.
                    ASSERT_EQ(::send(far.fd, held.data(), 4, 0), 4);
                    std::this_thread::sleep_for(100ms);
                    ASSERT_EQ(::send(far.fd, held.data() + 4, held.size() - 4, 0),
                              static_cast<ssize_t>(held.size() - 4));
                    const auto output = finish(*allowed);
                    EXPECT_EQ(probeOutcome(output), "connected") << "the open connection went on; " << output;
                }
            }
        }
        // What the kernel sends again for the riders, too.
        segments.readUntil("", 0, std::chrono::steady_clock::now() + 12s);
        std::string reached;
        for (const auto& text : riders)
            if (segments.carried(text, elsewhere) > 0) reached += " " + text;
        EXPECT_EQ(reached, "") << "of " << riders.size() << " riders, these carried their data to " << elsewhere;
        EXPECT_LE(unseen.size(), 2u) << "victims whose connection the far side never saw, the first: "
                                     << (unseen.empty() ? std::string() : unseen.front());
    }
}

// Riders on connections that stay open. An allowed program of uid 1000
// keeps its connection from local port P to Z open while it waits for its
// echo; two riders of uid 65534, which may reach D only, and one of another
// program of uid 1000, each bind P beside it, connect to D on Z's port and
// set a routing header toward Z. The connection tracker takes some of their
// segments for the open connection's and calls others invalid, which then
// lead, by their addresses and ports, to the open connection's socket. A
// third rider of uid 65534 sets its header before it connects, so its SYN
// itself carries the open connection's addresses and ports: without the
// BPF program the socket they lead to is the open connection's, which is
// not the SYN's user's, so the SYN is nobody's to decide. None reaches Z,
// not even that SYN, with the BPF program and without, none is booked as
// the allowed program's, and every open connection's echo comes back whole.
TEST_F(DaemonBlockingEverything, ARoutingHeaderRidesNoOtherUsersOpenConnection) {
    ASSERT_TRUE(pair->carryLongHeaders());
    ASSERT_TRUE(addElsewhere(*pair));
    const std::string there = NamespacePair::serverAddress6, elsewhere = elsewhereAddress;
    writeProfile("block", rule("allow", "path", allowedPath.string()) + rule("allow", "any", "", there));
    TcpSegments segments(*pair);
    ASSERT_TRUE(segments.open());
    constexpr std::uint16_t port = 7760;
    const std::string portText = std::to_string(port);
    Fd toThere = pair->serve(AF_INET6, SOCK_STREAM, port), toElsewhere = listenElsewhere(*pair, port, 64);
    ASSERT_GE(toElsewhere.fd, 0);
    constexpr int victims = 20;
    std::uint16_t from = 42000;
    for (const bool bpf : {false, true}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        restart(bpf);
        if (HasFatalFailure()) return;
        std::vector<std::string> riders;
        std::vector<std::uint16_t> locals;
        int echoed = 0;
        for (int i = 0; i < victims; ++i) {
            const std::uint16_t local = from++;
            const std::string localText = std::to_string(local), held = "held-" + localText;
            auto allowed = start(1000, allowedPath,
                                 {"tcp", elsewhere, portText, "--from-port", localText, "--send", held, "--wait", "30"});
            Fd far = netfilter::testing::waitFor(toElsewhere.fd, POLLIN, 30000)
                         ? Fd(::accept4(toElsewhere.fd, nullptr, nullptr, SOCK_CLOEXEC))
                         : Fd();
            ASSERT_GE(far.fd, 0) << "the far side saw the allowed program's connection; " << allowed->output();
            char bytes[64];
            ASSERT_EQ(::recv(far.fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(held.size()));
            locals.push_back(local);
            struct Rider {
                std::uint32_t user;
                bool atOnce; // closes its socket as soon as it has sent
                bool fromItsSyn = false; // its header set before it connects
            };
            for (const Rider r : {Rider{nobody, false}, Rider{nobody, true}, Rider{1000, false}, Rider{nobody, false, true}}) {
                const std::string text = "rider-" + localText + "-" + std::to_string(r.user) +
                                         (r.fromItsSyn ? "-syn" : r.atOnce ? "-closed" : "-kept");
                std::vector<std::string> rider{"tcp",      there,     portText, "--from-port", localText,
                                               "--via-once-connected", elsewhere, "--send", text,
                                               "--wait",   "10",      "--keep", "0.2"};
                if (r.atOnce) rider.push_back("--exit-after-send");
                // Its SYN goes to Z, where it may not go: it never connects.
                if (r.fromItsSyn)
                    rider = {"tcp", there, portText, "--from-port", localText, "--via", elsewhere, "--send", text,
                             "--wait", "1"};
                auto other = start(r.user, probePath, rider);
                const auto output = finish(*other);
                EXPECT_EQ(probeOutcome(output), r.fromItsSyn ? "timed out" : "sent") << "connected where it may; " << output;
                riders.push_back(text);
                while (netfilter::testing::waitFor(toThere.fd, POLLIN, 0))
                    Fd(::accept4(toThere.fd, nullptr, nullptr, SOCK_CLOEXEC));
            }
            // The echo in two parts: the allowed program acknowledges the
            // first on its connection, and reads the second.
            ASSERT_EQ(::send(far.fd, held.data(), 4, 0), 4);
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(::send(far.fd, held.data() + 4, held.size() - 4, 0), static_cast<ssize_t>(held.size() - 4));
            const auto output = finish(*allowed);
            EXPECT_EQ(probeOutcome(output), "connected") << "its echo came back whole; " << output;
            if (probeOutcome(output) == "connected") ++echoed;
        }
        // What the kernel sends again for the riders, too.
        segments.readUntil("", 0, std::chrono::steady_clock::now() + 12s);
        std::string reached;
        for (const auto& text : riders)
            if (segments.carried(text, elsewhere) > 0) reached += " " + text;
        EXPECT_EQ(reached, "") << "of " << riders.size() << " riders, these carried their data to " << elsewhere
                               << "; the rules:\n"
                               << commandOutput(pair->client().exec() + "ip6tables -v -n -x -L " +
                                                netfilter::RuleLayout{}.outputChain());
        EXPECT_EQ(echoed, victims);
        std::string synsElsewhere;
        for (const std::uint16_t local : locals)
            if (const int sockets = segments.synSequences(local, elsewhere); sockets != 1)
                synsElsewhere += " " + std::to_string(local) + " (" + std::to_string(sockets) + ")";
        EXPECT_EQ(synsElsewhere, "") << "local ports whose SYNs reached " << elsewhere
                                     << " from another socket than the allowed program's, or none";
        // Each allowed connection booked once, as its own; nothing of the
        // riders as the allowed program's.
        const auto booked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.process.path == allowedPath.string() && r.flow.destination.port == port;
            },
            victims);
        EXPECT_EQ(flowTotal(booked), victims) << "the allowed program's connections, and nothing else as its";
    }
}

// Policy routing, split tunnels and several uplinks mark packets and
// connections in mangle OUTPUT, before the filter sees them, with small
// values, or copy a connection's mark onto its packets and back. None of
// that may pass for the filter's verdict: in Block Everything another
// user's program, its packets so marked, is refused and booked, also on the
// addresses and ports of a flow the allowed program just had.
TEST_F(DaemonBlockingEverything, MarksTheFilterDidNotSetAreNoVerdicts) {
    constexpr std::uint32_t user = 1000;
    const auto mangle = [&](const std::string& rules) {
        for (const char* tool : {"iptables", "ip6tables"}) {
            std::istringstream lines(rules);
            for (std::string line; std::getline(lines, line);)
                ASSERT_EQ(netfilter::testing::shell(pair->client().exec() + tool + " -t mangle " + line), 0) << line;
        }
    };
    struct Case {
        const char* what;
        const char* rules; // for mangle, one to a line
        const char* transport;
        const char* server;
        std::uint16_t port;
        bool afterTheAllowedProgram; // from the port the allowed program just used
    };
    const std::string owner = "-A OUTPUT -m owner --uid-owner " + std::to_string(user);
    const std::string setAllow = owner + " -j MARK --set-mark 0x1";
    const std::string setAll = owner + " -j MARK --set-mark 0xffffffff";
    // Bits 24-27 as in the filter's verdicts, the rest of the byte not.
    const std::string setAllowBits = owner + " -j MARK --set-mark 0x11000000";
    const std::string setCaptureBits = owner + " -j MARK --set-mark 0x956f6c65";
    const std::string restoreAndSave = "-A OUTPUT -j CONNMARK --restore-mark\n-A POSTROUTING -j CONNMARK --save-mark";
    const Case cases[] = {
        {"UDP marked 0x1", setAllow.c_str(), "udp", NamespacePair::serverAddress4, 7711, false},
        {"TCP marked 0x1", setAllow.c_str(), "tcp", NamespacePair::serverAddress4, 7712, false},
        {"UDP over IPv6 marked 0x1", setAllow.c_str(), "udp", NamespacePair::serverAddress6, 7713, false},
        {"TCP marked with every bit", setAll.c_str(), "tcp", NamespacePair::serverAddress4, 7714, false},
        {"UDP marked 0x11000000", setAllowBits.c_str(), "udp", NamespacePair::serverAddress4, 7717, false},
        {"TCP marked 0x11000000", setAllowBits.c_str(), "tcp", NamespacePair::serverAddress4, 7718, false},
        {"UDP over IPv6 marked 0x956f6c65", setCaptureBits.c_str(), "udp", NamespacePair::serverAddress6, 7719, false},
        {"UDP from a port just freed, connection marks restored and saved", restoreAndSave.c_str(), "udp",
         NamespacePair::serverAddress4, 7715, true},
        {"UDP over IPv6 from a port just freed, connection marks restored and saved", restoreAndSave.c_str(), "udp",
         NamespacePair::serverAddress6, 7716, true},
    };
    std::string installed;
    constexpr int sent = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (installed != c.rules) {
            for (const char* tool : {"iptables", "ip6tables"})
                ASSERT_EQ(netfilter::testing::shell(pair->client().exec() + tool + " -t mangle -F"), 0);
            mangle(c.rules);
            installed = c.rules;
        }
        const bool udp = c.transport == std::string("udp");
        const int family = c.server == std::string(NamespacePair::serverAddress4) ? AF_INET : AF_INET6;
        const std::string port = std::to_string(c.port), from = std::to_string(c.port + 40000);
        Fd far = udp ? farSide(family, SOCK_DGRAM, 0, c.port) : pair->serve(family, SOCK_STREAM, c.port);
        if (c.afterTheAllowedProgram) {
            auto allowed = start(0, allowedPath, {"udp", c.server, port, "--from-port", from, "--burst", "3",
                                                  "--wait", "1"});
            const auto said = finish(*allowed);
            ASSERT_EQ(drain(far.fd), 3) << "the allowed program's; " << said;
        }
        std::vector<std::string> arguments{c.transport, c.server, port, "--wait", "1"};
        if (udp) arguments.insert(arguments.end(), {"--burst", std::to_string(sent)});
        if (c.afterTheAllowedProgram) arguments.insert(arguments.end(), {"--from-port", from});
        auto other = start(user, probePath, arguments);
        const auto output = finish(*other);
        if (udp)
            EXPECT_EQ(drain(far.fd), 0) << "of " << sent << " datagrams; " << output;
        else
            EXPECT_EQ(probeOutcome(output), "refused") << output;
        const auto booked = records(
            [&](const ConnectionRecord& r) {
                return r.flow.destination.port == c.port && r.flow.process.path == probePath.string();
            },
            1);
        EXPECT_FALSE(booked.empty()) << "the flow is booked";
        for (const auto& record : booked) EXPECT_EQ(record.verdict, Verdict::deny);
    }
}

// The machine's mark goes on with the packet: past the filter's rules, in
// POSTROUTING, an allowed program's packets carry the mark the machine set
// in mangle OUTPUT, every bit of it. Only the packets a verdict was given
// for (those that waited in the queue: the flow's first, and datagrams
// sent before the verdict came) carry the connection's bits of the
// filter's byte instead of the machine's; the machine's other 24 bits they
// keep.
TEST_F(DaemonBlockingEverything, TheMachinesMarkLeavesWithThePacketAsItCame) {
    constexpr std::uint32_t mark = 0x6d6f6c65;
    const auto hex = [](std::uint32_t value) {
        std::ostringstream text;
        text << "0x" << std::hex << value;
        return text.str();
    };
    // Packets of `tool`'s table that the counting rule `name` saw.
    const auto counted = [&](const std::string& tool, const std::string& name) {
        std::istringstream rules(commandOutput(pair->client().exec() + tool + "-save -c -t mangle"));
        for (std::string line; std::getline(rules, line);)
            if (line.find("--comment " + name) != std::string::npos) return std::strtoll(line.c_str() + 1, nullptr, 10);
        return -1LL;
    };
    struct Case {
        const char* what;
        const char* transport;
        const char* tool;
        const char* server;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"UDP", "udp", "iptables", NamespacePair::serverAddress4, 7721},
        {"UDP over IPv6", "udp", "ip6tables", NamespacePair::serverAddress6, 7722},
        {"TCP", "tcp", "iptables", NamespacePair::serverAddress4, 7723},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tool = pair->client().exec() + c.tool + " -t mangle ";
        const std::string flow = std::string(" -p ") + c.transport + " --dport " + std::to_string(c.port);
        ASSERT_EQ(netfilter::testing::shell(tool + "-A OUTPUT" + flow + " -j MARK --set-mark " + hex(mark)), 0);
        ASSERT_EQ(netfilter::testing::shell(tool + "-A POSTROUTING" + flow + " -m mark --mark " + hex(mark) +
                                            " -m comment --comment as-set-" + std::to_string(c.port)),
                  0);
        ASSERT_EQ(netfilter::testing::shell(tool + "-A POSTROUTING" + flow + " -m mark ! --mark " + hex(mark) +
                                            " -m comment --comment changed-" + std::to_string(c.port)),
                  0);
        ASSERT_EQ(netfilter::testing::shell(tool + "-A POSTROUTING" + flow + " -m mark --mark " +
                                            hex(mark & 0x00ffffff) + "/0x00ffffff -m comment --comment low-kept-" +
                                            std::to_string(c.port)),
                  0);

        const bool udp = c.transport == std::string("udp");
        const int family = c.server == std::string(NamespacePair::serverAddress4) ? AF_INET : AF_INET6;
        Fd far = udp ? farSide(family, SOCK_DGRAM, 0, c.port) : pair->serve(family, SOCK_STREAM, c.port);
        std::vector<std::string> arguments{c.transport, c.server, std::to_string(c.port), "--wait", "1"};
        // A tenth of a second apart, so that a loaded machine has decided
        // the first before the last leaves: some must pass the queue by.
        if (udp) arguments.insert(arguments.end(), {"--burst", "5", "--gap", "100000"});
        const auto queuedBefore = queuedFlowPackets(pair->client());
        auto allowed = start(0, allowedPath, arguments);
        const auto said = finish(*allowed);
        if (udp) {
            ASSERT_EQ(drain(far.fd), 5) << said;
        } else {
            ASSERT_EQ(probeOutcome(said), "connected") << said;
        }
        const auto queued = queuedFlowPackets(pair->client()) - queuedBefore;

        const auto all = counted(c.tool, "low-kept-" + std::to_string(c.port));
        EXPECT_GE(all, udp ? 5 : 3) << "every packet kept the machine's 24 bits";
        EXPECT_EQ(counted(c.tool, "changed-" + std::to_string(c.port)), queued)
            << "only the packets the queue decided carry the connection's bits";
        EXPECT_EQ(counted(c.tool, "as-set-" + std::to_string(c.port)), all - queued);
        EXPECT_GE(all - queued, 1) << "the rest left as they came";
    }
}

} // namespace
