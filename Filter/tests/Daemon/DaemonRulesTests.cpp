// The running daemon's rules in the kernel: a sender that outruns the daemon
// gets nothing past it, and the rules are kept in place without starting a
// program while nothing changes. Needs root; skipped with the reason
// otherwise.

#include "DaemonHarness.hpp"

#include "Filter/Netfilter/NetfilterRules.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
using netfilter::testing::Fd;
using netfilter::testing::shell;

namespace {

class DaemonRules : public ::testing::Test {
protected:
    void SetUp() override {
        if (filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        daemon = Daemon::start(*pair, scratch.path, whyNot);
        ASSERT_TRUE(daemon) << whyNot;
    }

    void TearDown() override {
        if (HasFailure() && daemon) std::cerr << "daemon output:\n" << daemon->process().output();
        daemon.reset();
        pair.reset();
    }

    ScratchDirectory scratch;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Daemon> daemon;
};

// What the kernel says of a queue in `space`: packets it holds now, and
// those it dropped because the queue or the reader's socket was full.
struct QueueState {
    std::int64_t held = 0, dropped = 0;
};

QueueState queueState(const NetworkNamespace& space, std::uint16_t number) {
    // "number portid held copy-mode copy-range dropped user-dropped id 1".
    std::istringstream lines(commandOutput(space.exec() + "cat /proc/net/netfilter/nfnetlink_queue"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::int64_t queue = -1, portId = 0, held = 0, mode = 0, range = 0, dropped = 0, userDropped = 0;
        fields >> queue >> portId >> held >> mode >> range >> dropped >> userDropped;
        if (queue == number) return {held, dropped + userDropped};
    }
    return {};
}

// Starts a process in `space`, as the unprivileged user nobody, that sends
// one datagram from each of `sockets` UDP sockets to each of `ports` ports
// of `target` from `firstPort` on, as fast as the kernel takes them, and
// ends: every datagram a flow of its own. Its pid, or -1.
pid_t startFlood(const NetworkNamespace& space, sockaddr_storage target, std::uint16_t firstPort, int ports,
                 int sockets) {
    // Nothing after fork() may allocate: the test has other threads.
    std::vector<int> fds(static_cast<std::size_t>(sockets), -1);
    const int netns = ::open(("/run/netns/" + space.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return -1;
    const socklen_t size = netfilter::testing::sizeOf(target.ss_family);
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(netns);
        return pid;
    }
    if (::setns(netns, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
        ::_exit(3);
    for (auto& fd : fds)
        if ((fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0)) < 0) ::_exit(4);
    const char payload[64] = {};
    for (int port = 0; port < ports; ++port) {
        in->sin_port = htons(static_cast<std::uint16_t>(firstPort + port));
        for (const int fd : fds)
            ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&target), size);
    }
    ::_exit(0);
}

// Packets a rule in the INPUT chain of `space` has counted, the rule
// named by a text of its own.
std::int64_t counted(const NetworkNamespace& space, const std::string& rule) {
    std::istringstream rules(commandOutput(space.exec() + "iptables-save -c -t filter"));
    // "[packets:bytes] -A INPUT ...".
    for (std::string line; std::getline(rules, line);)
        if (line.starts_with('[') && line.find("-A INPUT") != std::string::npos && line.find(rule) != std::string::npos)
            return std::strtoll(line.c_str() + 1, nullptr, 10);
    return -1;
}

TEST_F(DaemonRules, AFastUnprivilegedUdpSenderGetsNothingPastBlockEverything) {
    daemon->call(daemon->client().setMode(FilterMode::blockEverything()));
    // The far side counts every datagram that reaches it, socket or not.
    const std::uint16_t firstPort = 7600;
    const int ports = 200, sockets = 128;
    const std::string portRange = std::to_string(firstPort) + ":" + std::to_string(firstPort + ports - 1);
    ASSERT_EQ(shell(pair->server().exec() + "iptables -A INPUT -p udp -s " + NamespacePair::clientAddress4 +
                    " -m udp --dport " + portRange + " -j ACCEPT"),
              0);
    ASSERT_EQ(counted(pair->server(), portRange), 0);

    // Far more new flows than the queue holds, faster than one reader
    // answers them.
    const pid_t flood = startFlood(pair->client(),
                                   netfilter::testing::socketAddress(AF_INET, NamespacePair::serverAddress4, 0),
                                   firstPort, ports, sockets);
    ASSERT_GT(flood, 0);
    int status = -1;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
        if (::waitpid(flood, &status, WNOHANG) == flood) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender did not finish: " << status;

    // Whatever the queue still holds gets its verdict before counting.
    const std::uint16_t flowQueue = netfilter::RuleLayout().flowQueue;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         queueState(pair->client(), flowQueue).held > 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    const auto queue = queueState(pair->client(), flowQueue);
    EXPECT_EQ(queue.held, 0) << "the daemon answers what was queued";
    EXPECT_EQ(counted(pair->server(), portRange), 0)
        << "datagrams that reached the far side out of " << ports * sockets << "; the queue dropped "
        << queue.dropped << ", the daemon was handed " << queuedFlowPackets(pair->client()) - queue.dropped;
}

// Counts the processes that one process starts, from the kernel's process
// events, which come for every fork however short the child's life.
class ForkCounter {
public:
    explicit ForkCounter(pid_t parent) : parent_(parent) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
        const int buffer = 16 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(request);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        header->nlmsg_type = NLMSG_DONE;
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id = {CN_IDX_PROC, CN_VAL_PROC};
        message->len = sizeof(proc_cn_mcast_op);
        const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
        std::memcpy(message->data, &operation, sizeof operation);
        listening_ = ::send(fd_, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
    }
    ~ForkCounter() { ::close(fd_); }

    bool listening() const { return listening_; }
    bool lostEvents() const { return lost_; }

    // The processes started so far.
    std::size_t count() {
        alignas(nlmsghdr) char buffer[64 * 1024];
        for (;;) {
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            if (size < 0) {
                if (errno == ENOBUFS) {
                    lost_ = true;
                    continue;
                }
                return forks_;
            }
            int left = static_cast<int>(size);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
                const auto* event = reinterpret_cast<const proc_event*>(message->data);
                // Threads come as forks too; a new process is its own group.
                if (event->what == proc_event::PROC_EVENT_FORK && event->event_data.fork.parent_tgid == parent_ &&
                    event->event_data.fork.child_pid == event->event_data.fork.child_tgid)
                    ++forks_;
            }
        }
    }

private:
    pid_t parent_;
    int fd_ = -1;
    bool listening_ = false;
    bool lost_ = false;
    std::size_t forks_ = 0;
};

TEST_F(DaemonRules, RulesRemovedFromOutsideComeBackAndNoProgramRunsWhileNothingChanges) {
    ForkCounter forks(daemon->process().pid());
    if (!forks.listening()) GTEST_SKIP() << "Skipped: the kernel's process events cannot be read";
    const netfilter::RuleLayout layout;

    // An administrator's tool takes our hook out of the IPv4 table.
    ASSERT_EQ(shell(pair->client().exec() + "iptables -D OUTPUT -j " + layout.outputChain()), 0);
    ASSERT_TRUE(daemon->process().waitForOutput("installed again", 30s)) << "the removal is noticed and repaired";
    EXPECT_TRUE(rulesInstalled(pair->client()));
    const auto repairing = forks.count();
    EXPECT_GT(repairing, 0u) << "the repair runs the rule tools, and the count sees them";

    // The upkeep runs every 5 seconds on the daemon's own clock: this spans
    // two of its passes, in which nothing changed.
    std::this_thread::sleep_for(11s);
    EXPECT_EQ(forks.count(), repairing) << "programs started while nothing changed";
    EXPECT_FALSE(forks.lostEvents()) << "the kernel dropped process events: the count is not to be trusted";

    // A change after the quiet is noticed as well: the whole chain goes.
    ASSERT_EQ(shell(pair->client().exec() + "ip6tables -D OUTPUT -j " + layout.outputChain()), 0);
    ASSERT_EQ(shell(pair->client().exec() + "ip6tables -F " + layout.outputChain()), 0);
    ASSERT_EQ(shell(pair->client().exec() + "ip6tables -X " + layout.outputChain()), 0);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!rulesInstalled(pair->client()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rulesInstalled(pair->client()));
}

} // namespace
