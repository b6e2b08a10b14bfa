// Answers nobody asked for, which a local user's own DNS server sends on a
// conversation of that user's: the names they answer may be lost for that
// user alone. Against the running daemon, with the BPF program and without.

#include "DaemonEndToEndFixture.hpp"

#include "Filter/Netfilter/NetfilterRules.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <sstream>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
using netfilter::testing::Fd;

namespace unasked {

constexpr std::uint32_t attacker = 3000, user = 2002, otherUser = 2004;
// The attacker's own DNS server, and a resolver that answers other users.
const std::string attackersServer = "10.211.0.4", lookups = "10.211.0.6";

// A socket of `uid` on the client side (its owner is the file-system uid of
// the thread that made it), connected to `address` port 53; -1 where it
// could not be.
Fd connectedAs(const NamespacePair& pair, std::uint32_t uid, int type, const std::string& address) {
    NetworkNamespace::Entered inside(pair.client());
    ::setfsuid(uid);
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto to = netfilter::testing::socketAddress(AF_INET, address.c_str(), 53);
    if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) return Fd();
    return fd;
}

// A server's socket at `address` port 53 on the far side: a UDP one, or a
// TCP listener.
Fd serverAt(const NamespacePair& pair, int type, const std::string& address) {
    NetworkNamespace::Entered there(pair.server());
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = netfilter::testing::socketAddress(AF_INET, address.c_str(), 53);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.fd, 512) != 0))
        return Fd();
    return fd;
}

// The next datagram on `fd` within 10 s: the port it came from.
std::optional<std::uint16_t> receiveOne(int fd) {
    if (!netfilter::testing::waitFor(fd, POLLIN, 10000)) return std::nullopt;
    std::uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) < 0) return std::nullopt;
    return ntohs(from.sin_port);
}

std::array<std::uint8_t, 4> v4(const char* text) {
    std::array<std::uint8_t, 4> address{};
    ::inet_pton(AF_INET, text, address.data());
    return address;
}

// A lookup over a DNS conversation over TCP (`asking` the client's end,
// `server` the far one): the question out, its answer back.
bool lookUpOverTcp(int asking, int server, std::uint16_t id, const std::string& name) {
    const auto question = framed(dnsMessage(id, name));
    const auto answer = framed(dnsMessage(id, name, v4("10.211.0.99")));
    return ::send(asking, question.data(), question.size(), 0) == static_cast<ssize_t>(question.size()) &&
           readWhole(server, question.size(), 10000) &&
           ::send(server, answer.data(), answer.size(), 0) == static_cast<ssize_t>(answer.size()) &&
           readWhole(asking, answer.size(), 10000);
}

// A lookup over a UDP conversation (`asking` connected to `server`).
bool lookUpOverUdp(int asking, int server, std::uint16_t id, const std::string& name) {
    const auto question = dnsMessage(id, name);
    if (::send(asking, question.data(), question.size(), 0) != static_cast<ssize_t>(question.size())) return false;
    const auto port = receiveOne(server);
    if (!port) return false;
    const auto answer = dnsMessage(id, name, v4("10.211.0.99"));
    const auto to = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, *port);
    return ::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(sockaddr_in)) == static_cast<ssize_t>(answer.size()) &&
           receiveOne(asking).has_value();
}

// Answers for more names than a user's lost names can be told by (16),
// none of them asked for, sent one to a segment or datagram: over TCP on
// the accepted `server` end, over UDP from `server` to the client's `port`.
void pushUnasked(int server, bool tcp, std::uint16_t port, int round) {
    for (int i = 0; i < 24; ++i) {
        const auto answer = dnsMessage(static_cast<std::uint16_t>(40000 + i),
                                       "p" + std::to_string(round) + "-" + std::to_string(i) + ".unasked.test",
                                       v4("10.211.0.200"));
        if (tcp) {
            const auto bytes = framed(answer);
            ::send(server, bytes.data(), bytes.size(), 0);
        } else {
            const auto to = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, port);
            ::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(sockaddr_in));
        }
        // Each a segment of its own, which begins with it.
        std::this_thread::sleep_for(20ms);
    }
}

std::uint16_t localPort(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// The DNS slot in the mark of the connection from client port `port` to
// port 53, as the kernel of the client side lists it; nothing when it lists
// none.
std::optional<std::uint32_t> slotOfConnection(const NamespacePair& pair, std::uint16_t port) {
    NetworkNamespace::Entered inside(pair.client());
    std::ifstream table("/proc/thread-self/net/nf_conntrack");
    const std::string from = " sport=" + std::to_string(port) + " dport=53 ";
    for (std::string line; std::getline(table, line);) {
        if (line.find(from) == std::string::npos) continue;
        const auto at = line.find(" mark=");
        if (at == std::string::npos) return std::nullopt;
        const auto bits = static_cast<std::uint32_t>(std::stoul(line.substr(at + 6))) & netfilter::Mark::dnsSlotMask;
        return bits & netfilter::Mark::slotGiven ? (bits & ~netfilter::Mark::slotGiven) >> 24 : 0;
    }
    return std::nullopt;
}

class DaemonUnaskedAnswers : public DaemonEndToEnd {
protected:
    // How many connections of each kind went through while the attacker's
    // server sent answers nobody asked for, a push before each round (`push`):
    // a user's and another user's by address, root's, and another user's new
    // lookups. Spread over ten seconds at least.
    struct Passed {
        int user = 0, otherUser = 0, root = 0, lookups = 0;
    };
    Passed whilePushing(const std::function<void(int)>& push, int rounds = 5) {
        Passed passed;
        const auto resolver = serverAt(*pair, SOCK_DGRAM, lookups);
        EXPECT_GE(resolver.fd, 0);
        for (int round = 0; round < rounds; ++round) {
            push(round);
            const auto started = std::chrono::steady_clock::now();
            const auto byAddress = [&](std::optional<std::uint32_t> uid) {
                const std::vector<std::string> to{"tcp", NamespacePair::serverAddress4, "7465"};
                const auto client = uid ? probeAs(*uid, to) : probe(to);
                EXPECT_EQ(client.outcome, "connected") << (uid ? std::to_string(*uid) : "root") << ": " << client.output;
                return client.outcome == "connected" ? 1 : 0;
            };
            passed.user += byAddress(user);
            passed.otherUser += byAddress(otherUser);
            passed.root += byAddress(std::nullopt);
            // A new conversation's first question: the resolver hears it.
            const auto asking = connectedAs(*pair, otherUser, SOCK_DGRAM, lookups);
            const auto question = dnsMessage(static_cast<std::uint16_t>(round + 1), "n" + std::to_string(round) + ".tvq.test");
            const bool heard = asking.fd >= 0 &&
                               ::send(asking.fd, question.data(), question.size(), 0) ==
                                   static_cast<ssize_t>(question.size()) &&
                               receiveOne(resolver.fd).has_value();
            EXPECT_TRUE(heard) << "another user's new lookup " << round;
            passed.lookups += heard;
            std::this_thread::sleep_until(started + 2s);
        }
        return passed;
    }

    // Block List, and the fallback refuses: a flow that takes it for a name
    // that may be lost does not connect.
    void blockListRefusingTheFallback() {
        setMode(FilterMode::blockList());
        setPolicy(30, Verdict::deny);
    }
};

} // namespace unasked

using unasked::DaemonUnaskedAnswers;

// A user's own DNS server sends 24 answers nobody asked for on the user's
// conversation over TCP, once the daemon no longer follows its stream: after
// 30 accounts' lookups took every slot in turn, the user's last, which
// leaves the user holding the slot of the attacker's conversation, and 260
// newer conversations pushed its stream out; or kept across a restart of
// the filter (the daemon after never saw it begin), beside another user's
// conversation kept too, on which that user asked again. Every name the answers give may be lost
// for the attacker alone: meanwhile, with the fallback refusing, a user and
// another user connect by address, root does, and another user's new
// lookups reach their resolver, 5 of 5 each. The attacker's own flows may
// take the fallback; nothing is said of them. With the BPF program and
// without. Before, a slot handed on four times forgot whose answers its
// queue held and the shared queue's were everyone's, so the names counted
// as lost for every user and root: every one of these was refused.
TEST_F(DaemonUnaskedAnswers, AUsersUnaskedAnswersCostNoOtherUserAConnection) {
    for (const auto& address : {unasked::attackersServer, unasked::lookups}) ASSERT_TRUE(addServerAddress(*pair, address));
    enum class Case { afterManyAccounts, keptAcrossARestart };
    int daemons = 0;
    std::uint16_t nextPort = 21000;
    for (const bool bpf : {true, false}) {
        for (const Case c : {Case::afterManyAccounts, Case::keptAcrossARestart}) {
            SCOPED_TRACE(std::string(bpf ? "with BPF" : "without BPF") +
                         (c == Case::afterManyAccounts ? ", after 30 accounts' lookups and 260 newer conversations"
                                                       : ", kept across a restart"));
            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "daemon" + std::to_string(daemons++)));
            blockListRefusingTheFallback();
            const auto listener = unasked::serverAt(*pair, SOCK_STREAM, unasked::attackersServer);
            ASSERT_GE(listener.fd, 0);
            const auto asking = unasked::connectedAs(*pair, unasked::attacker, SOCK_STREAM, unasked::attackersServer);
            ASSERT_GE(asking.fd, 0);
            ASSERT_TRUE(netfilter::testing::waitFor(listener.fd, POLLIN, 10000));
            const Fd server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_GE(server.fd, 0);
            ASSERT_TRUE(unasked::lookUpOverTcp(asking.fd, server.fd, 1, "first.unasked.test"))
                << "the conversation began";
            Fd kept, keptServer;
            if (c == Case::afterManyAccounts) {
                // The user last: of six slots, the system's and five, the
                // attacker took the first, which the user holds once each
                // account asked in turn. A loss in its queue is the user's
                // too, not the attacker's answers nobody asked for.
                for (std::uint32_t i = 0; i < 30; ++i) {
                    ASSERT_TRUE(startConversations(*pair, i < 29 ? 3100 + i : unasked::user, {unasked::lookups},
                                                   nextPort, 1));
                    ++nextPort;
                    std::this_thread::sleep_for(50ms);
                }
                std::vector<Fd> newer;
                for (int i = 0; i < 260; ++i) {
                    newer.push_back(
                        unasked::connectedAs(*pair, unasked::attacker, SOCK_STREAM, unasked::attackersServer));
                    ASSERT_GE(newer.back().fd, 0) << "newer conversation " << i;
                }
            } else {
                keptServer = unasked::serverAt(*pair, SOCK_DGRAM, unasked::lookups);
                kept = unasked::connectedAs(*pair, unasked::user, SOCK_DGRAM, unasked::lookups);
                ASSERT_GE(kept.fd, 0);
                ASSERT_TRUE(unasked::lookUpOverUdp(kept.fd, keptServer.fd, 1, "before.tvq.test"));
                ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "daemon" + std::to_string(daemons++)));
                blockListRefusingTheFallback();
                ASSERT_TRUE(unasked::lookUpOverUdp(kept.fd, keptServer.fd, 2, "after.tvq.test"))
                    << "the user asked on its kept conversation";
                keptServer = Fd();
            }
            const auto passed =
                whilePushing([&](int round) { unasked::pushUnasked(server.fd, true, 0, round); });
            EXPECT_EQ(passed.user, 5) << "a user's connections by address";
            EXPECT_EQ(passed.otherUser, 5) << "another user's connections by address";
            EXPECT_EQ(passed.root, 5) << "root's connections by address";
            EXPECT_EQ(passed.lookups, 5) << "another user's new lookups";
        }
    }
}

// The same over UDP, where the daemon cannot tell an answer nobody asked
// for from one whose question's copy was lost: a user floods its own
// server with questions, far past what the copies' socket holds, after 30
// accounts' lookups took every slot in turn; its server then sends 24
// answers nobody asked for. Within the 30 s after the copies were lost, the
// names they give may be lost for the owner of the socket they reach alone:
// a user and another user by address, root, and another user's new lookups
// go through, 5 of 5 each. With the BPF program and without. Before, the
// copies lost in a slot that had forgotten its holders counted for
// everyone, and every one of these was refused.
TEST_F(DaemonUnaskedAnswers, AUsersUnaskedAnswersPastItsLostQuestionCopiesCostNoOtherUserAConnection) {
    for (const auto& address : {unasked::attackersServer, unasked::lookups}) ASSERT_TRUE(addServerAddress(*pair, address));
    int daemons = 0;
    std::uint16_t nextPort = 21000;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "daemon" + std::to_string(daemons++)));
        blockListRefusingTheFallback();
        const auto server = unasked::serverAt(*pair, SOCK_DGRAM, unasked::attackersServer);
        ASSERT_GE(server.fd, 0);
        const auto asking = unasked::connectedAs(*pair, unasked::attacker, SOCK_DGRAM, unasked::attackersServer);
        ASSERT_GE(asking.fd, 0);
        ASSERT_TRUE(unasked::lookUpOverUdp(asking.fd, server.fd, 1, "first.unasked.test")) << "the conversation began";
        for (std::uint32_t account = 3100; account < 3130; ++account) {
            ASSERT_TRUE(startConversations(*pair, account, {unasked::lookups}, nextPort, 1));
            ++nextPort;
        }
        const auto port = unasked::localPort(asking.fd);
        const auto question = dnsMessage(2, "flood.unasked.test");
        const auto passed = whilePushing([&](int round) {
            // Far more than the copies' socket holds (8 MiB), while the
            // daemon is held still: they are lost for the rest of the test.
            if (round == 0) {
                const GoesOn goesOn{daemon->process()};
                ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
                for (int i = 0; i < 200000; ++i) ::send(asking.fd, question.data(), question.size(), 0);
            }
            unasked::pushUnasked(server.fd, false, port, round);
        });
        EXPECT_EQ(passed.user, 5) << "a user's connections by address";
        EXPECT_EQ(passed.otherUser, 5) << "another user's connections by address";
        EXPECT_EQ(passed.root, 5) << "root's connections by address";
        EXPECT_EQ(passed.lookups, 5) << "another user's new lookups";
    }
}

// A user's DNS conversations kept across a restart of the filter, over TCP
// and UDP: the daemon after takes back the slot the one before gave them,
// and gives each its asker's slot again once the user asks on it, so that
// its answers, and their losses, are the user's own queue's rather than the
// one every account shares. With the BPF program and without. Before, a
// kept conversation over TCP, and without the BPF program one over UDP,
// stayed in the shared queue for good.
TEST_F(DaemonUnaskedAnswers, AConversationKeptAcrossARestartTakesItsAskersSlotWithItsNextQuestion) {
    ASSERT_TRUE(addServerAddress(*pair, unasked::lookups));
    int daemons = 0;
    for (const bool bpf : {true, false}) {
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(std::string(bpf ? "with BPF" : "without BPF") + (tcp ? ", TCP" : ", UDP"));
            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "daemon" + std::to_string(daemons++)));
            const auto listening = unasked::serverAt(*pair, tcp ? SOCK_STREAM : SOCK_DGRAM, unasked::lookups);
            ASSERT_GE(listening.fd, 0);
            const auto asking = unasked::connectedAs(*pair, unasked::user, tcp ? SOCK_STREAM : SOCK_DGRAM, unasked::lookups);
            ASSERT_GE(asking.fd, 0);
            Fd server;
            if (tcp) {
                ASSERT_TRUE(netfilter::testing::waitFor(listening.fd, POLLIN, 10000));
                server = Fd(::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC));
                ASSERT_GE(server.fd, 0);
            }
            const int far = tcp ? server.fd : listening.fd;
            const auto lookUp = [&](std::uint16_t id, const std::string& name) {
                return tcp ? unasked::lookUpOverTcp(asking.fd, far, id, name)
                           : unasked::lookUpOverUdp(asking.fd, far, id, name);
            };
            ASSERT_TRUE(lookUp(1, "before.tvq.test"));
            const auto port = unasked::localPort(asking.fd);
            EXPECT_NE(unasked::slotOfConnection(*pair, port).value_or(0), 0u) << "given by the daemon before";
            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "daemon" + std::to_string(daemons++)));
            EXPECT_EQ(unasked::slotOfConnection(*pair, port), 0u) << "taken back at the start";
            ASSERT_TRUE(lookUp(2, "after.tvq.test"));
            std::optional<std::uint32_t> slot;
            for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
                 std::this_thread::sleep_for(50ms))
                if ((slot = unasked::slotOfConnection(*pair, port)).value_or(0) != 0) break;
            // The system's is 1; an account's, 2 on.
            EXPECT_GE(slot.value_or(0), 2u) << "the user's slot once it asked again";
        }
    }
}
