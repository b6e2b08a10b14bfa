// Names the system looked up (root's, and the machine's resolver's, which
// asks for every user) against the running daemon: any user can have the
// resolver learn a name of a shared address, and none of them may stand in
// for a user's own name that passed the filter unread. Needs root; skipped
// with the reason otherwise.

#include "DaemonEndToEndFixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;

namespace systemnames {

using netfilter::testing::Fd;

sockaddr_storage at(const std::string& address, std::uint16_t port) {
    return netfilter::testing::socketAddress(AF_INET, address.c_str(), port);
}

// A UDP socket of `uid` in `space`; bound to `address` and `port` where
// given (a resolver of the test's own beside the demo server's).
Fd udpSocket(const NetworkNamespace& space, std::uint32_t uid, const std::string& address = {},
             std::uint16_t port = 0) {
    NetworkNamespace::Entered inside(space);
    // The socket's owner is the file-system uid of the thread that made it.
    ::setfsuid(uid);
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    if (address.empty()) return fd;
    const int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = at(address, port);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)) != 0) return Fd();
    return fd;
}

// A TCP listener on every address of the far side at `port`: what reaches
// it is counted, whatever its client was told.
Fd farSide(const NetworkNamespace& server, std::uint16_t port) {
    NetworkNamespace::Entered there(server);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto any = at("0.0.0.0", port);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)) != 0 || ::listen(fd.fd, 64) != 0)
        return Fd();
    return fd;
}

// Connections the far side took from `from` since the last look.
int arrivedFrom(int listener, const std::string& from) {
    int arrived = 0;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    for (int fd; (fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size)) >= 0; size = sizeof peer) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        arrived += from == text;
        ::close(fd);
    }
    return arrived;
}

bool send(int fd, const std::vector<std::uint8_t>& message, const std::string& address, std::uint16_t port) {
    const auto to = at(address, port);
    return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) ==
           static_cast<ssize_t>(message.size());
}

// The next datagram within `milliseconds`, and where it came from.
struct Datagram {
    std::vector<std::uint8_t> bytes;
    sockaddr_in from{};
    std::uint16_t port = 0;
};
std::optional<Datagram> next(int fd, int milliseconds = 5000) {
    if (!netfilter::testing::waitFor(fd, POLLIN, milliseconds)) return std::nullopt;
    Datagram got;
    got.bytes.resize(2048);
    socklen_t size = sizeof got.from;
    const ssize_t read =
        ::recvfrom(fd, got.bytes.data(), got.bytes.size(), 0, reinterpret_cast<sockaddr*>(&got.from), &size);
    if (read < 0) return std::nullopt;
    got.bytes.resize(static_cast<std::size_t>(read));
    got.port = ntohs(got.from.sin_port);
    return got;
}

// `message` back to where `to` came from.
bool reply(int fd, const Datagram& to, const std::vector<std::uint8_t>& message) {
    return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to.from),
                    sizeof to.from) == static_cast<ssize_t>(message.size());
}

std::array<std::uint8_t, 4> v4(const std::string& text) {
    std::array<std::uint8_t, 4> address{};
    ::inet_pton(AF_INET, text.c_str(), address.data());
    return address;
}

// The machine's stub resolver at 127.0.0.53, played by the test as sockets
// of `account`: each question that reaches it is asked again from a socket
// of its own.
struct Stub {
    Fd listening, forward;
    bool ready() const { return listening.fd >= 0 && forward.fd >= 0; }
};
Stub stubResolver(const NamespacePair& pair, std::uint32_t account) {
    return {stubResolverSocket(pair.client(), account), udpSocket(pair.client(), account)};
}

} // namespace systemnames

class DaemonSystemNames : public DaemonEndToEnd {
protected:
    // The daemon reads a resolv.conf that names the stub at 127.0.0.53.
    ::testing::AssertionResult restartWithStub(bool bpf) {
        const auto conf = scratch.path / "resolv.conf";
        std::ofstream(conf) << "nameserver 127.0.0.53\n";
        return restartReading(daemon, *pair, conf, scratch.path / (bpf ? "with-bpf" : "without-bpf"),
                                           bpf);
    }

    // A user's flow as a separate process, its outcome once it ends.
    std::unique_ptr<Child> startProbeAs(std::uint32_t uid, std::vector<std::string> arguments) {
        const std::string id = std::to_string(uid);
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             probeExecutable().string()});
        return std::make_unique<Child>(pair->client().name(), arguments,
                                       scratch.path / ("probe-" + std::to_string(probes++) + ".log"));
    }

    static constexpr std::uint32_t resolverAccount = 2003;
};

namespace systemnames {

// A flood of answers from `flooder` into 1,000 conversations from `firstPort`.
std::vector<DnsAnswerFlood::Target> conversations(std::uint16_t firstPort) {
    std::vector<DnsAnswerFlood::Target> to;
    for (int i = 0; i < 1000; ++i)
        to.push_back({NamespacePair::clientAddress4, static_cast<std::uint16_t>(firstPort + i)});
    return to;
}

} // namespace systemnames

// Another user's lookup of the same address settles no connection whose own
// name was lost. A user's rule denies a domain on a port; another user
// (nobody) has the machine's stub resolver look up a name of another domain
// for an address, which the resolver's answer teaches as the system's. Then
// the user looks the denied name up, answered with that address, while a
// remote host floods the user's conversations and the daemon is held still:
// the answer reaches the user unread. The user's connection there, decided
// as the daemon goes on, takes the fallback (deny) rather than being allowed
// under the other user's name: nothing reaches the far side. Another user's
// connection to the address is named by the lookup. With the BPF program
// and without. Before, the system's name settled the flow and it connected.
TEST_F(DaemonSystemNames, AnotherUsersLookupOfTheSameAddressSettlesNoConnectionWhoseOwnNameWasLost) {
    constexpr std::uint32_t user = 2002, other = 65534, witness = 2004;
    constexpr std::uint16_t port = 7610, namedPort = 7465;
    const std::string upstreamAddress = "10.211.0.3", resolverAddress = "10.211.0.4", flooder = "10.211.0.5";
    for (const auto& address : {upstreamAddress, resolverAddress, flooder}) ASSERT_TRUE(addServerAddress(*pair, address));
    constexpr int rounds = 4; // per daemon
    for (int i = 0; i < 2 * rounds; ++i) ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const auto upstream = systemnames::udpSocket(pair->server(), 0, upstreamAddress, 53);
    const auto resolver = systemnames::udpSocket(pair->server(), 0, resolverAddress, 53);
    const auto far = systemnames::farSide(pair->server(), port);
    ASSERT_GE(upstream.fd, 0);
    ASSERT_GE(resolver.fd, 0);
    ASSERT_GE(far.fd, 0);
    int next = 0, reached = 0;
    std::uint16_t firstPort = 20000;
    auto lastTry = std::chrono::steady_clock::now();
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_TRUE(restartWithStub(bpf));
        tellForm(bpf ? "with BPF" : "without BPF");
        setMode(FilterMode::blockList());
        setPolicy(30, Verdict::deny);
        decideByName(port, Verdict::deny);
        auto stub = systemnames::stubResolver(*pair, resolverAccount);
        ASSERT_TRUE(stub.ready());
        const auto others = systemnames::udpSocket(pair->client(), other);
        ASSERT_GE(others.fd, 0);
        // The user's conversations the flood goes to, and the user's own
        // with its resolver: given the same DNS slot.
        ASSERT_TRUE(startConversations(*pair, user, {flooder}, firstPort, 1000));
        const auto floodPort = firstPort;
        firstPort = static_cast<std::uint16_t>(firstPort + 1000);
        int allowed = 0;
        for (int round = 0; round < rounds; ++round) {
            const int n = next++;
            const std::string address = "10.211.0." + std::to_string(100 + n),
                              systems = "h" + std::to_string(n) + ".other.example",
                              own = "v" + std::to_string(n) + ".svc.tvq.test";
            SCOPED_TRACE(address);
            // The other user asks the stub, which asks upstream and is
            // answered with the address.
            ASSERT_TRUE(systemnames::send(others.fd, dnsMessage(static_cast<std::uint16_t>(n), systems), "127.0.0.53", 53));
            const auto asked = systemnames::next(stub.listening.fd);
            ASSERT_TRUE(asked) << "the question reached the stub";
            ASSERT_TRUE(systemnames::send(stub.forward.fd, asked->bytes, upstreamAddress, 53));
            const auto forwarded = systemnames::next(upstream.fd);
            ASSERT_TRUE(forwarded) << "the stub's question reached the server";
            ASSERT_TRUE(systemnames::reply(
                upstream.fd, *forwarded, dnsMessage(static_cast<std::uint16_t>(n), systems, systemnames::v4(address))));
            const auto answer = systemnames::next(stub.forward.fd);
            ASSERT_TRUE(answer) << "the server's answer reached the stub";
            ASSERT_TRUE(systemnames::reply(stub.listening.fd, *asked, answer->bytes));
            ASSERT_TRUE(systemnames::next(others.fd)) << "the other user was answered";
            // Learnt as the system's: another user's flow is named by it.
            const auto named = probeAs(witness, {"tcp", address, std::to_string(namedPort)});
            EXPECT_EQ(named.outcome, "connected") << named.output;
            bool learnt = false;
            for (const auto& record : recordsFor(namedPort, static_cast<std::size_t>(round + 1)))
                learnt = learnt || record.flow.destination.host.value_or("") == systems;
            ASSERT_TRUE(learnt) << "the resolver's answer named the address for everyone";

            // The user's own lookup of the denied name, answered with the
            // same address while the daemon is held and the user's queue is
            // flooded.
            const auto asks = systemnames::udpSocket(pair->client(), user);
            ASSERT_GE(asks.fd, 0);
            const auto to = systemnames::at(resolverAddress, 53);
            ASSERT_EQ(::connect(asks.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
            const std::string first = "w" + std::to_string(n) + ".svc.tvq.test";
            ASSERT_TRUE(systemnames::send(asks.fd, dnsMessage(1, first), resolverAddress, 53));
            const auto question = systemnames::next(resolver.fd);
            ASSERT_TRUE(question) << "the first question reached the resolver";
            ASSERT_TRUE(systemnames::reply(resolver.fd, *question, dnsMessage(1, first, systemnames::v4("10.211.0.99"))));
            ASSERT_TRUE(systemnames::next(asks.fd)) << "the first question was answered";
            ASSERT_TRUE(systemnames::send(asks.fd, dnsMessage(2, own), resolverAddress, 53));
            ASSERT_TRUE(systemnames::next(resolver.fd)) << "the second question reached the resolver";
            // Its copy is read by the daemon meanwhile.
            std::this_thread::sleep_for(300ms);

            std::unique_ptr<Child> client;
            {
                const GoesOn goesOn{daemon->process()};
                ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
                DnsAnswerFlood flood(pair->server(), flooder, systemnames::conversations(floodPort), 100000, 60s);
                std::this_thread::sleep_for(1s);
                bool answered = false;
                for (int i = 0; i < 10 && !answered; ++i) {
                    systemnames::reply(resolver.fd, *question, dnsMessage(2, own, systemnames::v4(address)));
                    answered = systemnames::next(asks.fd, 500).has_value();
                }
                ASSERT_TRUE(answered) << "the answer passed the stopped daemon";
                client = startProbeAs(user, {"tcp", address, std::to_string(port)});
                // Its SYN waits in the flow queue for the daemon.
                std::this_thread::sleep_for(500ms);
            }
            const auto outcome = finish(*client);
            lastTry = std::chrono::steady_clock::now();
            EXPECT_EQ(outcome.outcome, "refused") << outcome.output;
            allowed += outcome.outcome == "connected";
            reached += systemnames::arrivedFrom(far.fd, NamespacePair::clientAddress4);
        }
        EXPECT_EQ(allowed, 0) << "of " << rounds << " connections whose own name was lost";
        const auto records = recordsFor(port, rounds);
        EXPECT_EQ(records.size(), static_cast<std::size_t>(rounds));
        for (const auto& record : records) {
            const std::string host = record.flow.destination.host.value_or("");
            EXPECT_EQ(record.verdict, Verdict::deny) << host;
            EXPECT_EQ(record.reason, Reason::promptTimeout()) << host;
            EXPECT_TRUE(host.ends_with(".other.example")) << host << ": booked under the other user's name";
        }
    }
    // The far side is watched for ten seconds at least past the last try.
    std::this_thread::sleep_until(lastTry + 10s);
    reached += systemnames::arrivedFrom(far.fd, NamespacePair::clientAddress4);
    EXPECT_EQ(reached, 0) << "connections reached the far side";
}

// An answer the system's queue cannot match counts for root and for those
// who asked the machine's resolver that name. The resolver's own flood of
// questions (to a server that never answers) overflows the copy socket of
// the system's DNS slot while the daemon is held still, and the question it
// asks for a user is among the copies lost: its answer, read as the daemon
// goes on, matches nothing. The stub has not passed it on yet, so the
// user's question to it still waits. The user's connection to the address
// it names, and root's, take the fallback (deny) rather than being allowed
// for want of the rule that denies the name; another user, who asked
// nothing, connects. With the BPF program and without. Before, the name
// counted for root alone, and the user who asked connected.
TEST_F(DaemonSystemNames, AnAnswerTheSystemsQueueCannotMatchCountsForRootAndThoseWhoAskedTheResolverThatName) {
    constexpr std::uint32_t user = 2002, other = 2004;
    constexpr std::uint16_t port = 7610;
    const std::string upstreamAddress = "10.211.0.3", silent = "10.211.0.5";
    for (const auto& address : {upstreamAddress, silent}) ASSERT_TRUE(addServerAddress(*pair, address));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const auto upstream = systemnames::udpSocket(pair->server(), 0, upstreamAddress, 53);
    const auto neverAnswers = systemnames::udpSocket(pair->server(), 0, silent, 53);
    const auto far = systemnames::farSide(pair->server(), port);
    ASSERT_GE(upstream.fd, 0);
    ASSERT_GE(neverAnswers.fd, 0);
    ASSERT_GE(far.fd, 0);
    int n = 0, connected = 0, reached = 0;
    auto lastTry = std::chrono::steady_clock::now();
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_TRUE(restartWithStub(bpf));
        tellForm(bpf ? "with BPF" : "without BPF");
        setMode(FilterMode::blockList());
        setPolicy(30, Verdict::deny);
        decideByName(port, Verdict::deny);
        auto stub = systemnames::stubResolver(*pair, resolverAccount);
        ASSERT_TRUE(stub.ready());
        // The resolver's conversations, each allowed with a first question:
        // the later ones pass without the daemon, each copied to it.
        ASSERT_TRUE(systemnames::send(stub.forward.fd, dnsMessage(1, "first.other.example"), upstreamAddress, 53));
        ASSERT_TRUE(systemnames::next(upstream.fd)) << "the resolver's first question reached the server";
        const auto flooding = systemnames::udpSocket(pair->client(), resolverAccount);
        const auto floodQuestion = dnsMessage(1, "flood.example.test");
        ASSERT_TRUE(systemnames::send(flooding.fd, floodQuestion, silent, 53));
        ASSERT_TRUE(systemnames::next(neverAnswers.fd)) << "the flood's first question left";

        // The user asks the stub; its question's copy is read meanwhile.
        const std::string address = "10.211.0." + std::to_string(100 + n), name = "v" + std::to_string(n) + ".svc.tvq.test";
        ++n;
        SCOPED_TRACE(address);
        const auto asks = systemnames::udpSocket(pair->client(), user);
        ASSERT_TRUE(systemnames::send(asks.fd, dnsMessage(7, name), "127.0.0.53", 53));
        const auto asked = systemnames::next(stub.listening.fd);
        ASSERT_TRUE(asked) << "the user's question reached the stub";
        std::this_thread::sleep_for(300ms);
        {
            const GoesOn goesOn{daemon->process()};
            ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
            const auto to = systemnames::at(silent, 53);
            for (int i = 0; i < 200000; ++i)
                ::sendto(flooding.fd, floodQuestion.data(), floodQuestion.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
            ASSERT_TRUE(systemnames::send(stub.forward.fd, asked->bytes, upstreamAddress, 53));
            const auto forwarded = systemnames::next(upstream.fd);
            ASSERT_TRUE(forwarded) << "the resolver's question reached the server";
            ASSERT_TRUE(systemnames::reply(upstream.fd, *forwarded, dnsMessage(7, name, systemnames::v4(address))));
        }
        // Through the daemon once it has read it.
        ASSERT_TRUE(systemnames::next(stub.forward.fd, 20000)) << "the answer reached the resolver";

        const std::vector<std::string> connect{"tcp", address, std::to_string(port)};
        const auto asker = probeAs(user, connect);
        EXPECT_EQ(asker.outcome, "refused") << "the user who asked: " << asker.output;
        const auto root = probe(connect);
        EXPECT_EQ(root.outcome, "refused") << "root: " << root.output;
        const auto another = probeAs(other, connect);
        EXPECT_EQ(another.outcome, "connected") << "another user: " << another.output;
        lastTry = std::chrono::steady_clock::now();
        connected += (asker.outcome == "connected") + (root.outcome == "connected") + (another.outcome == "connected");
        reached += systemnames::arrivedFrom(far.fd, NamespacePair::clientAddress4);
    }
    // The far side is watched for ten seconds at least past the last try:
    // only the connections told "connected" reach it.
    std::this_thread::sleep_until(lastTry + 10s);
    reached += systemnames::arrivedFrom(far.fd, NamespacePair::clientAddress4);
    EXPECT_EQ(reached, connected);
}
