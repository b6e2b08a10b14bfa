// A local port that other sockets used before: what they sent from it is
// none of a later DNS conversation's there.

#include "DaemonEndToEndFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <array>
#include <sstream>

namespace tervanquil::daemontest {

class DaemonPortReuse : public DaemonEndToEnd {};

namespace portreuse {

// One lookup over a DNS conversation over TCP: the question out, the answer
// for `address` back.
bool lookUp(int asking, int resolver, std::uint16_t id, const std::string& name, std::array<std::uint8_t, 4> address) {
    const auto question = framed(dnsMessage(id, name));
    if (::send(asking, question.data(), question.size(), 0) != static_cast<ssize_t>(question.size()) ||
        !readWhole(resolver, question.size()))
        return false;
    const auto answer = framed(dnsMessage(id, name, address));
    return ::send(resolver, answer.data(), answer.size(), 0) == static_cast<ssize_t>(answer.size()) &&
           readWhole(asking, answer.size());
}

netfilter::testing::Fd listenerAt(const NamespacePair& pair, const std::string& address, std::uint16_t port) {
    NetworkNamespace::Entered there(pair.server());
    netfilter::testing::Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = netfilter::testing::socketAddress(AF_INET6, address.c_str(), port);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in6)) != 0 ||
        ::listen(listener.fd, 256) != 0)
        return netfilter::testing::Fd();
    return listener;
}

std::uint16_t localPortOf(int fd) {
    sockaddr_in6 local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin6_port);
}

// A hostile program of `uid` hunting for `port`: IPv6 sockets, each with a
// routing header by way of `via` set before it connects to `to` port 53,
// so that its SYN carries the addresses and ports of a DNS conversation
// with `via` from the kernel's next local port, until one takes `port` (or
// the range is gone round four times). Each then ends with a reset (or
// unanswered, where nothing answers). How many SYNs it sent.
int hunt(const NamespacePair& pair, std::uint32_t uid, std::uint16_t port, const std::string& via, const char* to) {
    std::vector<netfilter::testing::Fd> riders;
    {
        NetworkNamespace::Entered inside(pair.client());
        const auto target = netfilter::testing::socketAddress(AF_INET6, to, 53);
        for (int i = 0; i < 256; ++i) {
            ::setfsuid(uid);
            netfilter::testing::Fd rider(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::setfsuid(0);
            const linger reset{1, 0};
            ::setsockopt(rider.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (!netfilter::testing::setRoutingHeader(rider.fd, via.c_str(), 1)) break;
            ::connect(rider.fd, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in6));
            const bool found = localPortOf(rider.fd) == port;
            riders.push_back(std::move(rider));
            if (found) break;
        }
    }
    // Their SYNs decided, and answered where the resolver follows the
    // header; then each closes, with a reset where it connected.
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (const auto& rider : riders)
        netfilter::testing::waitFor(rider.fd, POLLOUT,
                                    static_cast<int>(std::max<std::int64_t>(
                                        0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               until - std::chrono::steady_clock::now())
                                               .count())));
    return static_cast<int>(riders.size());
}

} // namespace portreuse

// A user's DNS conversations over TCP (IPv6, ports picked by the kernel from
// a range of 64, so they come round), each hunted after its first lookup by
// a program that sends SYNs with a routing header toward the resolver from
// port after port until it reaches the conversation's: another user's, or
// every third time the user's own uid. Each conversation then asks again.
// The answers of both lookups name addresses under a domain a rule denies
// (the fallback, for names that may be lost, allows): each connection to
// them is refused, whatever the hunts of the conversations before left on
// its port, and each conversation keeps the user's own DNS slot. With the
// resolver following the routing headers (the riders connect and reset)
// and dropping them (their SYNs stay unanswered, and the tracker keeps
// their sequence numbers), with the BPF program and without.
// Before, such a rider's SYN opened a stream under its uid that a later
// conversation on the same port found: its questions were passed over as
// another user's (names unseen, the connection allowed) or taken as a gap
// (the fallback); its SYN on the rider's unanswered connection left it the
// rider's slot; and where that SYN's sequence number fell behind the
// rider's, the tracker called its every later segment invalid, unseen.
TEST_F(DaemonPortReuse, ADnsConversationOverTcpIsItsOwnSocketsWhateverOtherSocketsSentFromItsPortBefore) {
    ASSERT_TRUE(pair->carryLongHeaders());
    const std::string resolverAddress = "fd00:211::35";
    ASSERT_EQ(netfilter::testing::shell("ip -n " + pair->server().name() + " addr add " + resolverAddress +
                                        "/64 dev veth-s nodad"),
              0);
    ASSERT_EQ(netfilter::testing::shell(pair->client().exec() + "sysctl -qw net.ipv4.ip_local_port_range='40000 40063'"),
              0);
    constexpr std::uint32_t user = 2002, other = 65534;
    constexpr int conversations = 24;
    for (int i = 0; i < 2 * conversations; ++i)
        ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const auto resolverListener = portreuse::listenerAt(*pair, resolverAddress, 53);
    ASSERT_GE(resolverListener.fd, 0);
    // Where the riders connect once the resolver forwards their SYNs.
    const auto riddenTo = portreuse::listenerAt(*pair, NamespacePair::serverAddress6, 53);
    ASSERT_GE(riddenTo.fd, 0);
    // The DNS slot bits of the conversation from `local`, as the kernel keeps them.
    const auto slotOf = [&](std::uint16_t local) { return dnsSlotBits(pair->client(), local, true); };
    for (const bool follows : {true, false}) {
        ASSERT_EQ(netfilter::testing::shell(pair->server().exec() +
                                            "sh -c 'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo " +
                                            (follows ? "1" : "0") + " > $f; done'"),
                  0);
        for (const bool bpf : {true, false}) {
            const std::string form = std::string(follows ? "resolver follows routing headers" : "resolver drops them") +
                                     (bpf ? ", with BPF" : ", without BPF");
            SCOPED_TRACE(form);
            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, std::string(follows ? "follows" : "drops") +
                                                           (bpf ? "-with-bpf" : "-without-bpf")));
            setMode(FilterMode::blockList());
            setPolicy(30, Verdict::allow);
            decideByName(7464, Verdict::deny);
            addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::tcp());
            int allowed = 0, syns = 0, slots = 0;
            std::optional<std::uint32_t> usersSlot;
            for (int i = 0; i < conversations; ++i) {
                const std::uint32_t rider = i % 3 == 2 ? user : other;
                netfilter::testing::Fd asking;
                {
                    NetworkNamespace::Entered inside(pair->client());
                    ::setfsuid(user);
                    asking = netfilter::testing::Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    ::setfsuid(0);
                    const auto to = netfilter::testing::socketAddress(AF_INET6, resolverAddress.c_str(), 53);
                    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in6)), 0)
                        << std::strerror(errno);
                }
                const std::uint16_t local = portreuse::localPortOf(asking.fd);
                SCOPED_TRACE("conversation " + std::to_string(i) + " from port " + std::to_string(local) +
                             ", hunted by uid " + std::to_string(rider));
                ASSERT_TRUE(netfilter::testing::waitFor(resolverListener.fd, POLLIN, 5000));
                netfilter::testing::Fd resolver(::accept4(resolverListener.fd, nullptr, nullptr, SOCK_CLOEXEC));
                ASSERT_GE(resolver.fd, 0);
                // A lookup, a connection to its answer: refused by the rule
                // for the name's domain, and by nothing else.
                const auto lookUpAndConnect = [&](int n) {
                    const std::string address = "10.211.0." + std::to_string(100 + n);
                    std::array<std::uint8_t, 4> bytes{};
                    inet_pton(AF_INET, address.c_str(), bytes.data());
                    ASSERT_TRUE(portreuse::lookUp(asking.fd, resolver.fd, static_cast<std::uint16_t>(100 + n),
                                                  "v" + std::to_string(n) + ".svc.tvq.test", bytes))
                        << "lookup " << n;
                    const auto client = probeAs(user, {"tcp", address, "7464"});
                    EXPECT_EQ(client.outcome, "refused") << address << ": " << client.output;
                    allowed += client.outcome != "refused";
                };
                ASSERT_NO_FATAL_FAILURE(lookUpAndConnect(2 * i));
                const auto slot = slotOf(local);
                EXPECT_TRUE(slot && *slot != 0) << "the conversation has a DNS slot";
                if (!usersSlot) usersSlot = slot;
                slots += slot != usersSlot;
                const int sent = portreuse::hunt(*pair, rider, local, resolverAddress, NamespacePair::serverAddress6);
                syns += sent;
                // Whether the hunt reached the port is the rider's luck: not
                // asserted.
                ASSERT_NO_FATAL_FAILURE(lookUpAndConnect(2 * i + 1));
                // The resolver's end closes first: the port is free for the
                // next conversation at once.
                resolver = netfilter::testing::Fd();
                readWhole(asking.fd, 1);
                // Whatever the riders' listener took in goes.
                while (true) {
                    netfilter::testing::Fd taken(::accept4(riddenTo.fd, nullptr, nullptr, SOCK_CLOEXEC));
                    if (taken.fd < 0) break;
                }
            }
            tellForm(form);
            EXPECT_EQ(allowed, 0) << "of " << 2 * conversations << " lookups' connections were not refused, "
                                  << syns << " riders' SYNs";
            EXPECT_EQ(slots, 0) << "of " << conversations << " conversations were not in the user's DNS slot";
        }
    }
}

} // namespace tervanquil::daemontest
