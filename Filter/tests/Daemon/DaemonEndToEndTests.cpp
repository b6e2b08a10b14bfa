// The running daemon, end to end: the built tervanquil-filter intercepts real
// flows inside namespaces of the test's own, the test drives it through the
// filter client as the application would, and the clients are separate
// processes (tervanquil-probe) whose outcome and attribution are checked.
// Needs root; skipped with the reason otherwise.

#include "DaemonEndToEndFixture.hpp"

#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"

#include <TervanquilCore/Model/UUID.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A TCP segment from `source` port 53 to `target`, written by hand and sent
// through a raw socket: what a forger anywhere on the path can send.
struct Forged {
    std::uint32_t sequence;
    bool syn;
    std::vector<std::uint8_t> payload;
};

void sendTcp(int raw, const char* source, const char* target, std::uint16_t port, const Forged& segment) {
    std::vector<std::uint8_t> tcp(20);
    tcp[0] = 0;
    tcp[1] = 53;
    tcp[2] = static_cast<std::uint8_t>(port >> 8);
    tcp[3] = static_cast<std::uint8_t>(port);
    for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(segment.sequence >> (24 - 8 * i));
    tcp[11] = 1;                                      // acknowledges sequence 1
    tcp[12] = 5 << 4;                                 // 20-byte header
    tcp[13] = segment.syn ? 0x12 : 0x18;              // SYN-ACK, or PSH-ACK with data
    tcp[14] = 0xff;                                   // window
    tcp.insert(tcp.end(), segment.payload.begin(), segment.payload.end());
    // The checksum over the IPv4 pseudo-header and the segment.
    std::vector<std::uint8_t> summed(12);
    inet_pton(AF_INET, source, summed.data());
    inet_pton(AF_INET, target, summed.data() + 4);
    summed[9] = IPPROTO_TCP;
    summed[10] = static_cast<std::uint8_t>(tcp.size() >> 8);
    summed[11] = static_cast<std::uint8_t>(tcp.size());
    summed.insert(summed.end(), tcp.begin(), tcp.end());
    if (summed.size() % 2) summed.push_back(0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < summed.size(); i += 2) sum += static_cast<std::uint32_t>((summed[i] << 8) | summed[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    tcp[16] = static_cast<std::uint8_t>(~sum >> 8);
    tcp[17] = static_cast<std::uint8_t>(~sum);
    const auto to = netfilter::testing::socketAddress(AF_INET, target, 0);
    ASSERT_EQ(::sendto(raw, tcp.data(), tcp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
              static_cast<ssize_t>(tcp.size()));
}

// Waits for the reset the client's side sends for a forged segment to
// `port`: it comes after the filter let the segment in.
bool resetFrom(int raw, std::uint16_t port) {
    std::uint8_t buffer[2048];
    while (netfilter::testing::waitFor(raw, POLLIN, 5000)) {
        const ssize_t got = ::recv(raw, buffer, sizeof buffer, 0);
        if (got < 40) continue;
        const std::size_t header = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
        const std::uint8_t* tcp = buffer + header;
        const std::uint16_t from = static_cast<std::uint16_t>((tcp[0] << 8) | tcp[1]);
        if (from == port && (tcp[13] & 0x04)) return true;
    }
    return false;
}


TEST_F(DaemonEndToEnd, RulesAllowAndDenyTcpAndUdpOverIPv4AndIPv6) {
    setMode(FilterMode::ask());
    struct Case {
        const char* transport;
        const char* address;
        std::int64_t port;
        Verdict verdict;
        const char* seen;
    };
    const Case cases[] = {
        {"tcp", NamespacePair::serverAddress4, 7401, Verdict::allow, "connected"},
        {"tcp", NamespacePair::serverAddress4, 7402, Verdict::deny, "refused"},
        {"udp", NamespacePair::serverAddress4, 7403, Verdict::allow, "answered"},
        {"udp", NamespacePair::serverAddress4, 7404, Verdict::deny, "refused"},
        {"tcp", NamespacePair::serverAddress6, 7405, Verdict::allow, "connected"},
        {"tcp", NamespacePair::serverAddress6, 7406, Verdict::deny, "refused"},
        {"udp", NamespacePair::serverAddress6, 7407, Verdict::allow, "answered"},
        {"udp", NamespacePair::serverAddress6, 7408, Verdict::deny, "refused"},
    };
    std::vector<Rule> rules;
    for (const auto& c : cases) rules.push_back(addRule(c.verdict, AppMatch::path(probePath.string()), DestinationMatch::anything(), c.port));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.transport) + " " + c.address + " port " + std::to_string(c.port));
        const auto client = probe({c.transport, c.address, std::to_string(c.port), "--send", "hello"});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.verdict, c.verdict);
        EXPECT_EQ(record.reason, Reason::rule(rules[i].id, RuleOrigin::user));
        EXPECT_EQ(record.flow.transport, std::string(c.transport) == "tcp" ? Transport::tcp() : Transport::udp());
        EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(c.address));
    }
    EXPECT_TRUE(daemon->questions().waitFor(1, 0ms).empty()) << "every flow was decided by a rule";
}

TEST_F(DaemonEndToEnd, ADomainRuleMatchesTheNameTheClientLookedUp) {
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::udp());
    const auto denied = addRule(Verdict::deny, AppMatch::any(), DestinationMatch::domain("svc.tvq.test"), 7410);
    const auto allowed = addRule(Verdict::allow, AppMatch::any(), DestinationMatch::domain("svc.tvq.test"), 7411);

    struct Case {
        std::int64_t port;
        const Rule& rule;
        const char* seen;
    };
    for (const Case& c : {Case{7410, denied, "refused"}, Case{7411, allowed, "connected"}}) {
        const auto client = probe({"tcp", serverName, std::to_string(c.port), "--dns", NamespacePair::serverAddress4});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host, std::optional<std::string>(serverName));
        EXPECT_EQ(record.flow.destination.address, std::optional<std::string>(NamespacePair::serverAddress4));
        EXPECT_EQ(record.reason, Reason::rule(c.rule.id, RuleOrigin::user));
        EXPECT_EQ(record.verdict, c.rule.verdict);
    }
}

TEST_F(DaemonEndToEnd, ADnsAnswerNamesOnlyTheFlowsOfTheUserWhoAskedForIt) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7467);
    constexpr std::uint32_t userA = 2001, userB = 2002;
    const std::string forger = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, forger));
    // A forged answer that names the server's address as the allowed
    // domain, sent from port 53 to a socket here that asked nothing.
    const auto forge = [&] {
        netfilter::testing::Fd victim;
        {
            NetworkNamespace::Entered inside(pair->client());
            victim = netfilter::testing::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const auto bound = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, 33333);
            ASSERT_EQ(::bind(victim.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
        }
        std::array<std::uint8_t, 4> server{};
        inet_pton(AF_INET, NamespacePair::serverAddress4, server.data());
        DnsAnswerFlood forged(pair->server(), forger, {{NamespacePair::clientAddress4, 33333}}, 100, 5s,
                              dnsMessage(7, serverName, server));
        // Once it is delivered, the daemon has seen it if it ever will.
        ASSERT_TRUE(netfilter::testing::waitFor(victim.fd, POLLIN, 5000));
    };
    const auto lookUpAs = [&](std::uint32_t uid) {
        const std::vector<std::string> lookUp{"tcp", serverName, "7467", "--dns", NamespacePair::serverAddress4};
        const auto asker = uid == 0 ? probe(lookUp) : probeAs(uid, lookUp);
        ASSERT_EQ(asker.outcome, "connected") << asker.output;
    };
    struct Case {
        const char* what;
        std::int64_t port;
        std::function<void()> named;
        std::uint32_t connecting; // the user whose flow goes to the address
        const char* seen;
    };
    // In this order: each one's name stays in the cache for the next.
    const Case cases[] = {
        {"an answer nobody asked for", 7460, forge, userB, "refused"},
        {"another user's own lookup", 7461, [&] { lookUpAs(userA); }, userB, "refused"},
        {"the user's own lookup", 7462, [&] { lookUpAs(userA); }, userA, "connected"},
        {"the system's lookup names everyone's flows", 7463, [&] { lookUpAs(0); }, userB, "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decideByName(c.port, Verdict::allow);
        c.named();
        const auto client = probeAs(c.connecting, {"tcp", NamespacePair::serverAddress4, std::to_string(c.port)});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host.has_value(), std::string(c.seen) == "connected");
    }
}

namespace {

// `uid` asks a resolver of its own at `resolverAddress` each question, one
// after another from the client side; whether each was answered.
bool askOneAfterAnother(const NamespacePair& pair, std::uint32_t uid, const std::string& resolverAddress,
                        const std::vector<std::vector<std::uint8_t>>& questions) {
    const auto times = lookUpOneAfterAnother(pair, uid, resolverAddress, questions);
    return !times.empty() && std::none_of(times.begin(), times.end(), [](double spent) { return spent < 0; });
}

// `uid` asks a resolver of its own, on another address of the server side,
// for `names` names that `nameOf` spells, one after another.
void floodWithNames(NamespacePair& pair, std::uint32_t uid, int names, const std::function<std::string(int)>& nameOf) {
    const std::string resolverAddress = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(pair, resolverAddress));
    AnyNameResolver resolver(pair.server(), resolverAddress);
    std::vector<std::vector<std::uint8_t>> questions;
    for (int i = 0; i < names; ++i) questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), nameOf(i)));
    ASSERT_TRUE(askOneAfterAnother(pair, uid, resolverAddress, questions));
    EXPECT_EQ(resolver.answered(), names);
}

} // namespace

TEST_F(DaemonEndToEnd, AnotherUsersFloodOfAnswersEvictsNoNameOthersRelyOn) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7467);
    decideByName(7464, Verdict::deny);
    // The system learns the name a domain rule denies.
    const auto lookUp = probe({"tcp", serverName, "7467", "--dns", NamespacePair::serverAddress4});
    ASSERT_EQ(lookUp.outcome, "connected") << lookUp.output;

    // A user asks a resolver of their own for more names than the cache holds.
    ASSERT_NO_FATAL_FAILURE(
        floodWithNames(*pair, 2001, 9000, [](int i) { return "h" + std::to_string(i) + ".flood.tvq.test"; }));

    // Another user's flow to the denied domain's address still carries its name.
    const auto client = probeAs(2002, {"tcp", NamespacePair::serverAddress4, "7464"});
    EXPECT_EQ(client.outcome, "refused") << client.output;
    const auto record = bookedOnce(7464, client);
    EXPECT_EQ(record.flow.destination.host, std::optional<std::string>(serverName));
}

// A user floods the cache with names of domains of their own, one address
// each: another user's name stays, since a user's lookups push out only
// that user's own names while the other holds fewer.
TEST_F(DaemonEndToEnd, AUsersFloodOfLookupsEvictsNoNameOfAnotherUser) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7467);
    decideByName(7464, Verdict::allow);
    const auto lookUp = probeAs(2002, {"tcp", serverName, "7467", "--dns", NamespacePair::serverAddress4});
    ASSERT_EQ(lookUp.outcome, "connected") << lookUp.output;

    ASSERT_NO_FATAL_FAILURE(
        floodWithNames(*pair, 65534, 9000, [](int i) { return "www.flood" + std::to_string(i) + ".test"; }));

    const auto client = probeAs(2002, {"tcp", NamespacePair::serverAddress4, "7464"});
    EXPECT_EQ(client.outcome, "connected") << client.output;
    const auto record = bookedOnce(7464, client);
    EXPECT_EQ(record.flow.destination.host, std::optional<std::string>(serverName));
}

// Only root's lookups and those of the machine's resolver (the account
// listening where resolv.conf sends lookups) name other users' flows; a
// system account such as a web server's (uid 33) names only its own. The
// daemon reads a resolv.conf of the test's own, which names a stub resolver
// on 127.0.0.53 as systemd-resolved's; the resolver's account is told by the
// socket listening there, whatever its number.
TEST_F(DaemonEndToEnd, OnlyRootsAndTheMachinesResolversLookupsNameOtherUsersFlows) {
    const auto conf = scratch.path / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
    daemon.reset();
    std::string whyNot;
    daemon = Daemon::start(*pair, scratch.path / "resolver", whyNot, {}, std::chrono::seconds(20),
                           {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh", conf.string()});
    ASSERT_TRUE(daemon) << whyNot;
    constexpr std::uint32_t resolverAccount = 2003, other = 2002;
    const netfilter::testing::Fd stub = stubResolverSocket(pair->client(), resolverAccount);
    ASSERT_GE(stub.fd, 0) << std::strerror(errno);
    setMode(FilterMode::ask());
    allowDnsAndPort(7467);
    struct Case {
        const char* what;
        std::int64_t port;
        std::uint32_t asking;
        const char* seen;
    };
    // In this order: each one's name stays in the cache for the next.
    const Case cases[] = {
        {"a web server's account", 7460, 33, "refused"},
        {"the machine's resolver", 7461, resolverAccount, "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decideByName(c.port, Verdict::allow);
        const auto asker = probeAs(c.asking, {"tcp", serverName, "7467", "--dns", NamespacePair::serverAddress4});
        ASSERT_EQ(asker.outcome, "connected") << asker.output;
        const auto client = probeAs(other, {"tcp", NamespacePair::serverAddress4, std::to_string(c.port)});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host.has_value(), std::string(c.seen) == "connected");
    }
}

TEST_F(DaemonEndToEnd, AForgedSynAckFromPort53OpensNoDnsStream) {
    setMode(FilterMode::ask());
    decideByName(7466, Verdict::allow);
    const std::string forger = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, forger));
    std::array<std::uint8_t, 4> server{};
    inet_pton(AF_INET, NamespacePair::serverAddress4, server.data());
    auto answer = dnsMessage(7, serverName, server);
    answer.insert(answer.begin(), {static_cast<std::uint8_t>(answer.size() >> 8), static_cast<std::uint8_t>(answer.size())});
    {
        NetworkNamespace::Entered there(pair->server());
        netfilter::testing::Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
        ASSERT_GE(raw.fd, 0);
        const auto from = netfilter::testing::socketAddress(AF_INET, forger.c_str(), 0);
        ASSERT_EQ(::bind(raw.fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in)), 0);
        constexpr std::uint16_t port = 33335; // no socket here asked anything
        sendTcp(raw.fd, forger.c_str(), NamespacePair::clientAddress4, port, {1000, true, {}});
        ASSERT_TRUE(resetFrom(raw.fd, port));
        sendTcp(raw.fd, forger.c_str(), NamespacePair::clientAddress4, port, {1001, false, answer});
        ASSERT_TRUE(resetFrom(raw.fd, port));
    }
    const auto client = probe({"tcp", NamespacePair::serverAddress4, "7466"});
    EXPECT_EQ(client.outcome, "refused") << client.output;
    const auto record = bookedOnce(7466, client);
    EXPECT_EQ(record.flow.destination.host, std::nullopt);
}

TEST_F(DaemonEndToEnd, NewConnectionsPassDuringAFloodOfDnsAnswers) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7465);
    // A conversation with a resolver, allowed out, and so the flood's
    // answers that belong to it come to the daemon.
    const std::string resolverAddress = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, resolverAddress));
    netfilter::testing::Fd asking;
    {
        NetworkNamespace::Entered inside(pair->client());
        asking = netfilter::testing::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto resolver = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
        ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&resolver), sizeof(sockaddr_in)), 0);
        const auto question = dnsMessage(1, "flood.tvq.test");
        ASSERT_EQ(::send(asking.fd, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
    }
    // Half to that conversation, half to a port here that asked nothing:
    // about 15,000 a second, for at most a minute.
    DnsAnswerFlood flood(pair->server(), resolverAddress,
                         {{NamespacePair::clientAddress4, netfilter::testing::localPort(asking.fd)},
                          {NamespacePair::clientAddress4, 33334}},
                         15000, 60s);
    ASSERT_TRUE(netfilter::testing::waitFor(asking.fd, POLLIN, 10000)) << "the flood reaches the asking socket";
    for (int i = 0; i < 10; ++i) {
        const auto client = probe({"tcp", NamespacePair::serverAddress4, "7465"});
        ASSERT_EQ(client.outcome, "connected") << "connection " << i << " during the flood: " << client.output;
    }
    EXPECT_GT(flood.sent(), 0);
}

namespace {

// A resolver at `address` port 53 on the server side whose answers the test
// writes: it hears the questions and sends whatever it is given.
netfilter::testing::Fd resolverAt(const NetworkNamespace& server, const std::string& address) {
    NetworkNamespace::Entered there(server);
    netfilter::testing::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Beside the demo server's own, which listens on every address.
    const int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = netfilter::testing::socketAddress(AF_INET, address.c_str(), 53);
    EXPECT_EQ(::bind(fd.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)), 0) << address;
    return fd;
}

// A UDP socket on the client side, as root (whose names name every flow).
netfilter::testing::Fd askingSocket(const NetworkNamespace& client, std::uint32_t uid = 0) {
    NetworkNamespace::Entered inside(client);
    // The socket's owner is the file-system uid of the thread that made it.
    ::setfsuid(uid);
    netfilter::testing::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    return fd;
}

void sendTo(int fd, const std::vector<std::uint8_t>& message, const char* address, std::uint16_t port) {
    const auto to = netfilter::testing::socketAddress(AF_INET, address, port);
    ASSERT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
              static_cast<ssize_t>(message.size()));
}

// The next datagram within 5 s, and the port it came from; nothing when none came.
std::optional<std::uint16_t> receive(int fd, int milliseconds = 5000) {
    if (!netfilter::testing::waitFor(fd, POLLIN, milliseconds)) return std::nullopt;
    std::uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) < 0) return std::nullopt;
    return ntohs(from.sin_port);
}

std::array<std::uint8_t, 4> v4(const char* text) {
    std::array<std::uint8_t, 4> address{};
    inet_pton(AF_INET, text, address.data());
    return address;
}

} // namespace

// A remote host floods answers into one conversation this computer started,
// faster than the daemon reads them: only that conversation's share reaches
// the DNS queue, so another user's lookups through another server are all
// answered meanwhile, and the filter still reads the answers of every other
// conversation: users who look up the test's domain, each from a
// conversation of its own, have their connections there decided by the
// name (without the share, the flood filled the queue, and those answers
// passed unread or were lost).
TEST_F(DaemonEndToEnd, AFloodOfAnswersIntoOneConversationLeavesOtherLookupsAnswered) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7465);
    decideByName(7462, Verdict::allow);
    const std::string flooder = "10.211.0.3", resolverAddress = "10.211.0.4";
    ASSERT_TRUE(addServerAddress(*pair, flooder));
    ASSERT_TRUE(addServerAddress(*pair, resolverAddress));
    AnyNameResolver resolver(pair->server(), resolverAddress);
    const auto asking = askingSocket(pair->client());
    const auto to = netfilter::testing::socketAddress(AF_INET, flooder.c_str(), 53);
    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    const auto question = dnsMessage(1, "flood.tvq.test");
    ASSERT_EQ(::send(asking.fd, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
    // Allowed out before the flood begins: an answer that came first would
    // start a conversation of its own, which the filter never allowed, and
    // the flood would never reach the DNS queue.
    ASSERT_EQ(recordsFor(53, 1).size(), 1u) << "the question was decided";
    const std::vector<DnsAnswerFlood::Target> conversation{
        {NamespacePair::clientAddress4, netfilter::testing::localPort(asking.fd)}};
    // As fast as four senders go, for at most a minute.
    std::vector<std::unique_ptr<DnsAnswerFlood>> floods;
    for (int i = 0; i < 4; ++i)
        floods.push_back(std::make_unique<DnsAnswerFlood>(pair->server(), flooder, conversation, 400000, 60s));
    const auto sent = [&floods] {
        long all = 0;
        for (const auto& flood : floods) all += flood->sent();
        return all;
    };
    ASSERT_TRUE(netfilter::testing::waitFor(asking.fd, POLLIN, 10000)) << "the flood reaches the asking socket";
    // Under way at full speed: past what the daemon reads in a while.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sent() < 500000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);

    std::vector<std::vector<std::uint8_t>> questions;
    for (int i = 0; i < 100; ++i) questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), "q" + std::to_string(i) + ".tvq.test"));
    EXPECT_TRUE(askOneAfterAnother(*pair, 2002, resolverAddress, questions))
        << "another user's lookups went unanswered during a flood of " << sent() << " answers";
    // A name belongs to the user who asked for it, so each user's first
    // lookup tells whether the filter read its answer.
    for (std::uint32_t uid = 2101; uid <= 2108; ++uid) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const auto client = probeAs(uid, {"tcp", serverName, "7462", "--dns", NamespacePair::serverAddress4});
        EXPECT_EQ(client.outcome, "connected") << "after " << sent() << " answers of the flood: " << client.output;
    }
}

namespace {

// Answers spread over many conversations, in the two ways an attacker
// spreads them: a remote host flooding a thousand conversations this
// computer started, or a local user starting 76,000 conversations with two
// servers and having them answered (more than the kernel keeps a share for
// by default).
class SpreadAnswers {
public:
    struct Flood {
        const char* what;
        std::uint32_t asking;              // who starts the conversations
        std::vector<std::string> servers;  // on the server side
        int ports;                         // conversations with each server
        int senders;                       // of each server
        int perSecond;                     // each sender's answers
        bool local;                        // under way once the shares are kept, else once 500,000 are sent
    };
    static std::vector<Flood> both(const std::string& first, const std::string& second) {
        return {{"a remote host floods a thousand conversations", 0, {first}, 1000, 4, 400000, false},
                {"a local user keeps 76,000 conversations answered", 65534, {first, second}, 38000, 2, 30000, true}};
    }

    explicit SpreadAnswers(const NamespacePair& pair) : pair_(pair) {}

    // Starts `flood`'s conversations and answers on the next ports, the last
    // flood's ended; succeeds once it is under way, within a minute.
    ::testing::AssertionResult start(const Flood& flood) {
        floods_.clear();
        firstPort_ = static_cast<std::uint16_t>(firstPort_ + ports_);
        ports_ = flood.ports;
        const netfilter::RuleLayout layout;
        const std::vector<std::uint16_t> flowQueues{layout.flowQueue, layout.overShareQueue, layout.ownShareQueue};
        const std::int64_t droppedBefore = queueDrops(pair_.client(), flowQueues);
        if (!startConversations(pair_, flood.asking, flood.servers, firstPort_, flood.ports))
            return ::testing::AssertionFailure() << "the conversations could not be started";
        std::vector<DnsAnswerFlood::Target> targets;
        for (int i = 0; i < flood.ports; ++i)
            targets.push_back({NamespacePair::clientAddress4, static_cast<std::uint16_t>(firstPort_ + i)});
        for (const auto& server : flood.servers)
            for (int i = 0; i < flood.senders; ++i)
                floods_.push_back(
                    std::make_unique<DnsAnswerFlood>(pair_.server(), server, targets, flood.perSecond, 150s));
        // Under way once nine in ten of the local user's conversations are
        // kept answered. A conversation is kept only once its first question
        // was decided: one the full queue dropped never starts. The
        // questions are asked no faster than the daemon decides them, so on
        // a loaded machine too nearly all start; those the kernel still
        // dropped are not counted (and are asked again below). Before, they
        // were asked at a fixed pace, and a loaded daemon had the kernel
        // drop some 30,000 of 76,000 at each asking.
        const auto started = [&] {
            const auto all = static_cast<std::int64_t>(flood.ports) * static_cast<std::int64_t>(flood.servers.size());
            return all - (queueDrops(pair_.client(), flowQueues) - droppedBefore);
        };
        const auto going = [&] {
            return flood.local ? dnsShares(pair_.client()) * 10 >= started() * 9 : sent() >= 500000;
        };
        const auto end = std::chrono::steady_clock::now() + 120s;
        auto askedAgain = std::chrono::steady_clock::now();
        while (!going()) {
            if (std::chrono::steady_clock::now() >= end)
                return ::testing::AssertionFailure() << sent() << " answers sent, shares kept for "
                                                     << dnsShares(pair_.client()) << " conversations of "
                                                     << started() << " started";
            // The filter may still drop some of a flooding user's first
            // questions unasked, as it should, and their conversations never
            // start: those are asked again (the others' questions pass on
            // their verdict).
            if (flood.local && std::chrono::steady_clock::now() - askedAgain >= 10s) {
                startConversations(pair_, flood.asking, flood.servers, firstPort_, flood.ports);
                askedAgain = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(50ms);
        }
        return ::testing::AssertionSuccess();
    }

    long sent() const {
        long all = 0;
        for (const auto& flood : floods_) all += flood->sent();
        return all;
    }

private:
    const NamespacePair& pair_;
    std::vector<std::unique_ptr<DnsAnswerFlood>> floods_;
    std::uint16_t firstPort_ = 20000;
    int ports_ = 0;
};

} // namespace

// Answers spread over many conversations: each within its share, but
// together past what the one DNS queue holds (a remote host flooding a
// thousand conversations this computer started), or past the most
// conversations the kernel keeps a share for by default (a local user
// keeping 76,000 conversations with two servers answered): another user's
// lookups are all answered meanwhile, and the DNS queue drops nothing. What
// the filter cannot read reaches its program unread. Before, the full queue
// dropped answers, and a full table of shares every new conversation's.
TEST_F(DaemonEndToEnd, AnswersSpreadOverManyConversationsLeaveOtherUsersLookupsAnswered) {
    setMode(FilterMode::ask());
    allowDnsAndPort(7465);
    const std::string first = "10.211.0.3", second = "10.211.0.5", resolverAddress = "10.211.0.4";
    for (const auto& address : {first, second, resolverAddress}) ASSERT_TRUE(addServerAddress(*pair, address));
    AnyNameResolver resolver(pair->server(), resolverAddress);
    const netfilter::RuleLayout layout;
    SpreadAnswers answers(*pair);
    for (const auto& flood : SpreadAnswers::both(first, second)) {
        SCOPED_TRACE(flood.what);
        const std::int64_t droppedBefore = queueDrops(pair->client(), layout.dnsQueues());
        ASSERT_TRUE(answers.start(flood));
        std::vector<std::vector<std::uint8_t>> questions;
        for (int i = 0; i < 50; ++i)
            questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), "m" + std::to_string(i) + ".tvq.test"));
        EXPECT_TRUE(askOneAfterAnother(*pair, 2002, resolverAddress, questions))
            << "another user's lookups went unanswered during a flood of " << answers.sent() << " answers";
        EXPECT_EQ(queueDrops(pair->client(), layout.dnsQueues()) - droppedBefore, 0)
            << "answers dropped at the DNS queue, of " << answers.sent() << " sent";
    }
}

namespace {

// Name i of the domain ("vI.svc.tvq.test") is 10.211.0.(100 + i), an address
// the server is given: its first label, "v" and the number, follows the
// 12-byte header of the question.
std::array<std::uint8_t, 4> numberedAddress(std::span<const std::uint8_t> question) {
    int i = 0;
    for (std::size_t at = 14; at < question.size() && at < 13u + question[12]; ++at) i = i * 10 + (question[at] - '0');
    return {10, 211, 0, static_cast<std::uint8_t>(100 + i)};
}

// A rule for any application, as an organisation's policy sets one.
Rule managed(Verdict verdict, DestinationMatch destination, std::int64_t port, std::optional<Transport> transport) {
    Rule rule;
    rule.id = UUID::random();
    rule.verdict = verdict;
    rule.app = AppMatch::any();
    rule.destination = std::move(destination);
    rule.port = port;
    rule.transport = transport;
    rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return rule;
}

std::vector<DnsAnswerFlood::Target> floodTargets(std::uint16_t firstPort, int ports) {
    std::vector<DnsAnswerFlood::Target> to;
    for (int i = 0; i < ports; ++i) to.push_back({NamespacePair::clientAddress4, static_cast<std::uint16_t>(firstPort + i)});
    return to;
}

// A conversation of `uid` with a server that never answers (`listening`
// reads what reaches `server`), allowed with its first question: its later
// questions pass without the daemon, each copied to it. Closed (-1) where
// the first question did not leave.
netfilter::testing::Fd questionsToTheSilent(const NamespacePair& pair, std::uint32_t uid, const std::string& server,
                                           int listening, const std::vector<std::uint8_t>& question) {
    auto asking = askingSocket(pair.client(), uid);
    const auto to = netfilter::testing::socketAddress(AF_INET, server.c_str(), 53);
    if (asking.fd < 0 ||
        ::sendto(asking.fd, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(sockaddr_in)) != static_cast<ssize_t>(question.size()) ||
        !receive(listening))
        return netfilter::testing::Fd();
    return asking;
}

// A resolver's listener at `address` port 53 on the server side of `pair`,
// for conversations over TCP; fd -1 where it cannot listen there.
netfilter::testing::Fd tcpResolverAt(const NamespacePair& pair, int family, const std::string& address, int backlog) {
    NetworkNamespace::Entered there(pair.server());
    netfilter::testing::Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = netfilter::testing::socketAddress(family, address.c_str(), 53);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&bound), netfilter::testing::sizeOf(family)) != 0 ||
        ::listen(listener.fd, backlog) != 0)
        return netfilter::testing::Fd();
    return listener;
}

// On a DNS conversation over TCP, `asking` the client's end and `resolver`
// the server's: the question out, and whether the resolver has it. With
// `lengthApart`, the question's length is written first and the question a
// moment later, as some clients do: on a socket without Nagle's delay, each
// in a segment of its own.
bool askOverTcp(int asking, int resolver, std::uint16_t id, const std::string& name, bool lengthApart = false) {
    const auto out = framed(dnsMessage(id, name));
    const std::size_t first = lengthApart ? 2 : out.size();
    if (::send(asking, out.data(), first, 0) != static_cast<ssize_t>(first)) return false;
    if (lengthApart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::send(asking, out.data() + first, out.size() - first, 0) != static_cast<ssize_t>(out.size() - first))
            return false;
    }
    return readWhole(resolver, out.size());
}

// The answer for `address` sent back, and whether it came.
bool answerOverTcp(int asking, int resolver, std::uint16_t id, const std::string& name,
                   std::array<std::uint8_t, 4> address) {
    const auto back = framed(dnsMessage(id, name, address));
    return ::send(resolver, back.data(), back.size(), 0) == static_cast<ssize_t>(back.size()) &&
           readWhole(asking, back.size());
}

// One lookup: the question out, the answer for `address` back.
bool lookUpOverTcp(int asking, int resolver, std::uint16_t id, const std::string& name,
                   std::array<std::uint8_t, 4> address) {
    return askOverTcp(asking, resolver, id, name) && answerOverTcp(asking, resolver, id, name, address);
}

// Far more copies of `question` than the copy socket holds (8 MiB), from
// `asking` to the server it was allowed to ask.
void floodWithQuestions(int asking, const std::vector<std::uint8_t>& question, const std::string& server) {
    const auto to = netfilter::testing::socketAddress(AF_INET, server.c_str(), 53);
    for (int i = 0; i < 200000; ++i)
        ::sendto(asking, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(sockaddr_in));
}

} // namespace

// Under a flood of answers that the DNS queue lets through unread, a rule
// that denies a domain by name still denies every connection to it: another
// user looks up 40 names of the domain, one new address each, and connects.
// The filter learns each name, or knows that it may have lost one and does
// not take the flow for one no name rule applies to. Before, up to every one
// of them was allowed, booked without its name. Neither flood costs the other
// user its rule for an address without a name.
TEST_F(DaemonEndToEnd, UnderAFloodOfAnswersADeniedDomainStaysDenied) {
    setMode(FilterMode::blockList());
    decideByName(7464, Verdict::deny);
    const std::string first = "10.211.0.3", second = "10.211.0.5", resolverAddress = "10.211.0.4";
    for (const auto& address : {first, second, resolverAddress}) ASSERT_TRUE(addServerAddress(*pair, address));
    // Name i of the domain is 10.211.0.(100 + i), an address of the server.
    constexpr int names = 40;
    for (int i = 0; i < names; ++i) ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const std::string unnamed = "10.211.0." + std::to_string(100 + names);
    ASSERT_TRUE(addServerAddress(*pair, unnamed));
    AnyNameResolver resolver(pair->server(), resolverAddress, numberedAddress);
    SpreadAnswers answers(*pair);
    int round = 0;
    for (const auto& flood : SpreadAnswers::both(first, second)) {
        SCOPED_TRACE(flood.what);
        ASSERT_TRUE(answers.start(flood));
        int allowed = 0;
        for (int i = 0; i < names / 2; ++i) {
            // A new address each round: a name learnt before tells nothing.
            const std::string name = "v" + std::to_string(round * names / 2 + i) + ".svc.tvq.test";
            const auto client = probeAs(2002, {"tcp", name, "7464", "--dns", resolverAddress});
            EXPECT_NE(client.outcome.find("refused"), std::string::npos) << client.output;
            allowed += client.outcome == "connected";
        }
        EXPECT_EQ(allowed, 0) << "connections to the denied domain allowed during a flood of " << answers.sent()
                              << " answers";
        ++round;
        // Answers lost in uid 65534's queue of its own, or in the system's
        // while root's conversations are flooded, were none of 2002's:
        // while its question for a name of the denied domain waits, its
        // connection to an address with no name is decided by the rule that
        // allows it, not by the fallback. From a port outside the floods'
        // conversations: a question on the addresses and ports of one of
        // those is copied as that conversation's before the filter decides
        // it for its own socket, and its user then shares that queue's
        // losses.
        const auto asking = askingSocket(pair->client(), 2002);
        ASSERT_GE(asking.fd, 0);
        const auto from = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, 60123);
        ASSERT_EQ(::bind(asking.fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in)), 0);
        sendTo(asking.fd, dnsMessage(1, "waits.svc.tvq.test"), first.c_str(), 53);
        std::this_thread::sleep_for(300ms);
        const auto client = probeAs(2002, {"tcp", unnamed, "7464"});
        EXPECT_EQ(client.outcome, "connected") << client.output;
    }
}

// The filter behind a flood of answers: a user's question was asked and
// seen, a flood into that user's own conversations fills the user's DNS
// queue while the daemon is held still, and the question's answer reaches
// the application unread. The
// user's connection to the address it names, decided as the daemon goes on
// and before its reader comes to the gap the answer left, is not allowed
// for want of the rule that denies the name.
TEST_F(DaemonEndToEnd, AnAnswerLetThroughUnreadWhileTheFilterIsBehindAllowsNoDeniedName) {
    setMode(FilterMode::blockList());
    decideByName(7464, Verdict::deny);
    const std::string flooder = "10.211.0.3", resolverAddress = "10.211.0.4", named = "10.211.0.101";
    for (const auto& address : {flooder, resolverAddress, named}) ASSERT_TRUE(addServerAddress(*pair, address));
    const auto resolver = resolverAt(pair->server(), resolverAddress);
    // The same user's: another account's answers have a queue of their own.
    ASSERT_TRUE(startConversations(*pair, 2002, {flooder}, 20000, 1000));

    // uid 2002's own socket to its resolver, allowed with its first
    // question: the later ones pass without the daemon.
    const auto asking = askingSocket(pair->client(), 2002);
    ASSERT_GE(asking.fd, 0);
    const auto to = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    const auto ask = [&](std::uint16_t id, const std::string& name) {
        const auto question = dnsMessage(id, name);
        EXPECT_EQ(::send(asking.fd, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
        return receive(resolver.fd);
    };
    const auto port = ask(1, "v0.svc.tvq.test");
    ASSERT_TRUE(port) << "the first question reached the resolver";
    sendTo(resolver.fd, dnsMessage(1, "v0.svc.tvq.test", v4("10.211.0.100")), NamespacePair::clientAddress4, *port);
    ASSERT_TRUE(receive(asking.fd)) << "the first question was answered";
    ASSERT_TRUE(ask(2, "v1.svc.tvq.test")) << "the second question reached the resolver";
    // Its copy is read by the daemon meanwhile.
    std::this_thread::sleep_for(300ms);

    ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
    // The queue's socket fills within a second; past it, answers pass. Not
    // as fast as the kernel can take them in: the answer is sent a few times
    // in case the flood crowds it out before it reaches the filter's rules.
    DnsAnswerFlood flood(pair->server(), flooder, floodTargets(20000, 1000), 100000, 60s);
    std::this_thread::sleep_for(1s);
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        sendTo(resolver.fd, dnsMessage(2, "v1.svc.tvq.test", v4(named.c_str())), NamespacePair::clientAddress4, *port);
        answered = receive(asking.fd, 500).has_value();
    }
    const std::string id = std::to_string(2002);
    Child client(pair->client().name(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", probeExecutable().string(),
                  "tcp", named, "7464"},
                 scratch.path / "behind.log");
    // Its SYN waits in the flow queue for the daemon.
    std::this_thread::sleep_for(500ms);
    daemon->process().signal(SIGCONT);
    ASSERT_TRUE(answered) << "the answer passed the stopped daemon";
    const auto outcome = finish(client);
    EXPECT_EQ(outcome.outcome, "refused") << outcome.output;
}

// Without the BPF program, a socket that takes the local port of root's
// finished conversation with the resolver asks on root's verdict and DNS
// slot, without the daemon: the user's question is copied, and its answer
// waits, in the system's queue. A flood into root's conversations fills that
// queue while the daemon is held still, and the answer reaches the user
// unread. The user's connection to the address it names, decided as the
// daemon goes on, is not allowed for want of the rule that denies the name.
// Before, a loss in the system's queue counted only for the system's own
// questions, and the connection was allowed.
TEST_F(DaemonEndToEnd, AQuestionAskedOnRootsConversationLosesItsAnswerForItsUserToo) {
    ASSERT_NO_FATAL_FAILURE(restartDaemon(false, "without-bpf"));
    setMode(FilterMode::blockList());
    decideByName(7464, Verdict::deny);
    const std::string flooder = "10.211.0.3", resolverAddress = "10.211.0.4", named = "10.211.0.101";
    for (const auto& address : {flooder, resolverAddress, named}) ASSERT_TRUE(addServerAddress(*pair, address));
    const auto resolver = resolverAt(pair->server(), resolverAddress);
    ASSERT_TRUE(startConversations(*pair, 0, {flooder}, 20000, 1000));

    constexpr std::uint16_t port = 45123;
    const auto to = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
    const auto from = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, port);
    const auto askFrom = [&](std::uint32_t uid) {
        auto asking = askingSocket(pair->client(), uid);
        EXPECT_EQ(::bind(asking.fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in)), 0);
        EXPECT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
        return asking;
    };
    const auto ask = [&](int fd, std::uint16_t id, const std::string& name) {
        const auto question = dnsMessage(id, name);
        EXPECT_EQ(::send(fd, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
        return receive(resolver.fd);
    };
    {
        const auto roots = askFrom(0);
        ASSERT_TRUE(ask(roots.fd, 1, "v0.svc.tvq.test")) << "root's question reached the resolver";
        sendTo(resolver.fd, dnsMessage(1, "v0.svc.tvq.test", v4("10.211.0.100")), NamespacePair::clientAddress4, port);
        ASSERT_TRUE(receive(roots.fd)) << "root's question was answered";
    }
    const auto users = askFrom(2002);
    ASSERT_TRUE(ask(users.fd, 2, "v1.svc.tvq.test")) << "the user's question reached the resolver";
    // Its copy is read by the daemon meanwhile.
    std::this_thread::sleep_for(300ms);

    const GoesOn goesOn{daemon->process()};
    ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
    DnsAnswerFlood flood(pair->server(), flooder, floodTargets(20000, 1000), 100000, 60s);
    std::this_thread::sleep_for(1s);
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        sendTo(resolver.fd, dnsMessage(2, "v1.svc.tvq.test", v4(named.c_str())), NamespacePair::clientAddress4, port);
        answered = receive(users.fd, 500).has_value();
    }
    const std::string id = std::to_string(2002);
    Child client(pair->client().name(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", probeExecutable().string(),
                  "tcp", named, "7464"},
                 scratch.path / "on-roots.log");
    // Its SYN waits in the flow queue for the daemon.
    std::this_thread::sleep_for(500ms);
    daemon->process().signal(SIGCONT);
    ASSERT_TRUE(answered) << "the answer passed the stopped daemon";
    const auto outcome = finish(client);
    EXPECT_EQ(outcome.outcome, "refused") << outcome.output;
}

// Copies of DNS questions lost on their way to the filter (the user's own
// flood of questions, from another of its programs, overflows the copy
// socket of the user's slot while the daemon is held still): the user's
// question is among them, and its answer, read as the daemon goes on,
// matches nothing remembered. The user's connection to the address it
// names is not allowed for want of the rule that denies the name. Before, a
// lost copy was counted nowhere and the connection was taken for one no
// name rule applies to.
TEST_F(DaemonEndToEnd, AQuestionWhoseCopyWasLostAllowsNoDeniedName) {
    setMode(FilterMode::blockList());
    decideByName(7464, Verdict::deny);
    setPolicy(30, Verdict::deny);
    const std::string silent = "10.211.0.3", resolverAddress = "10.211.0.4", named = "10.211.0.101";
    for (const auto& address : {silent, resolverAddress, named}) ASSERT_TRUE(addServerAddress(*pair, address));
    const auto resolver = resolverAt(pair->server(), resolverAddress);
    const auto neverAnswers = resolverAt(pair->server(), silent);
    const auto floodQuestion = dnsMessage(1, "flood.example.test");
    const auto flooding = questionsToTheSilent(*pair, 2002, silent, neverAnswers.fd, floodQuestion);
    ASSERT_GE(flooding.fd, 0) << "the flood's first question left";
    // The user's conversation, allowed with its first question.
    const auto asking = askingSocket(pair->client(), 2002);
    ASSERT_GE(asking.fd, 0);
    const auto to = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    const auto first = dnsMessage(1, "v0.svc.tvq.test");
    ASSERT_EQ(::send(asking.fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    const auto port = receive(resolver.fd);
    ASSERT_TRUE(port) << "the first question reached the resolver";
    sendTo(resolver.fd, dnsMessage(1, "v0.svc.tvq.test", v4("10.211.0.100")), NamespacePair::clientAddress4, *port);
    ASSERT_TRUE(receive(asking.fd)) << "the first question was answered";

    // Goes on whatever is asserted from here.
    const GoesOn goesOn{daemon->process()};
    ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
    floodWithQuestions(flooding.fd, floodQuestion, silent);
    // The user's question, whose copy finds no room; its answer waits for
    // the daemon in the user's queue.
    const auto second = dnsMessage(2, "v1.svc.tvq.test");
    ASSERT_EQ(::send(asking.fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    ASSERT_TRUE(receive(resolver.fd)) << "the second question reached the resolver";
    sendTo(resolver.fd, dnsMessage(2, "v1.svc.tvq.test", v4(named.c_str())), NamespacePair::clientAddress4, *port);
    daemon->process().signal(SIGCONT);
    ASSERT_TRUE(receive(asking.fd, 20000)) << "the answer passed the daemon";
    const auto client = probeAs(2002, {"tcp", named, "7464"});
    EXPECT_EQ(client.outcome, "refused") << client.output;
}

// Another account's flood of questions overflows only the copy socket of
// that account's slot: the user's question, filed before and still waiting
// for its answer, keeps its standing. Its connection to an address without
// a name is decided by the rule that allows it, not by the fallback. Before,
// every account's questions were copied to one socket, and its overflow
// counted every waiting question of every user as possibly lost.
TEST_F(DaemonEndToEnd, AnotherAccountsLostQuestionCopiesCostAUserNoConnection) {
    setMode(FilterMode::blockList());
    decideByName(7464, Verdict::deny);
    setPolicy(30, Verdict::deny);
    const std::string silent = "10.211.0.3", unnamed = "10.211.0.102";
    for (const auto& address : {silent, unnamed}) ASSERT_TRUE(addServerAddress(*pair, address));
    const auto neverAnswers = resolverAt(pair->server(), silent);
    const auto floodQuestion = dnsMessage(1, "flood.example.test");
    const auto flooding = questionsToTheSilent(*pair, 65534, silent, neverAnswers.fd, floodQuestion);
    ASSERT_GE(flooding.fd, 0) << "the flood's first question left";
    // The user's question for a name of the denied domain, never answered.
    const auto asking =
        questionsToTheSilent(*pair, 2002, silent, neverAnswers.fd, dnsMessage(1, "waits.svc.tvq.test"));
    ASSERT_GE(asking.fd, 0) << "the user's question left";
    std::this_thread::sleep_for(300ms);

    {
        const GoesOn goesOn{daemon->process()};
        ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
        floodWithQuestions(flooding.fd, floodQuestion, silent);
    }
    // The daemon reads the copies and finds the overflow.
    std::this_thread::sleep_for(1s);
    const auto client = probeAs(2002, {"tcp", unnamed, "7464"});
    EXPECT_EQ(client.outcome, "connected") << client.output;
    // The loss is logged at the latest as the daemon stops.
    daemon->process().signal(SIGTERM);
    daemon->process().wait(15s);
    EXPECT_NE(daemon->process().output().find("copies of DNS questions were lost"), std::string::npos)
        << "the flood overflowed no copy socket";
}

namespace {

// The machine's stub resolver (127.0.0.53, a socket of `resolverAccount`)
// in front of a server that never answers (`silent`, heard at
// `listening`), played by the test: each question that reaches it is asked
// again, as it came, from a socket of the resolver's account. Each of
// `askers` asks it `burst` new names under `domain` at once, then
// `perSecond` more a second each, until destroyed.
class AskingTheStub {
public:
    AskingTheStub(const NamespacePair& pair, std::uint32_t resolverAccount, const std::string& silent, int listening,
                  const std::vector<std::uint32_t>& askers, int burst, int perSecond, std::string domain)
        : domain_(std::move(domain)) {
        stub_ = stubResolverSocket(pair.client(), resolverAccount);
        if (stub_.fd < 0) return;
        forward_ = questionsToTheSilent(pair, resolverAccount, silent, listening, dnsMessage(1, "first." + domain_));
        const auto server = netfilter::testing::socketAddress(AF_INET, silent.c_str(), 53);
        if (forward_.fd < 0 ||
            ::connect(forward_.fd, reinterpret_cast<const sockaddr*>(&server), sizeof(sockaddr_in)) != 0)
            return;
        const auto to = netfilter::testing::socketAddress(AF_INET, "127.0.0.53", 53);
        for (const std::uint32_t uid : askers) {
            auto asking = askingSocket(pair.client(), uid);
            if (asking.fd < 0 || ::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0)
                return;
            ::fcntl(asking.fd, F_SETFL, O_NONBLOCK);
            askers_.push_back(std::move(asking));
        }
        // Each asker's first question is decided before its next ones pass.
        round();
        if (forward(static_cast<int>(askers_.size()), 5000) != static_cast<int>(askers_.size())) return;
        for (int i = 1; i < burst; ++i) {
            round();
            forward(static_cast<int>(askers_.size()), 1000);
        }
        started_ = true;
        thread_ = std::thread([this, perSecond] {
            while (running_) {
                const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 / perSecond);
                round();
                forward(static_cast<int>(askers_.size()), 200);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~AskingTheStub() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    bool started() const { return started_; }
    long asked() const { return asked_; }

private:
    // A new name from each asker.
    void round() {
        for (std::size_t i = 0; i < askers_.size(); ++i) {
            const auto question = dnsMessage(static_cast<std::uint16_t>(asked_), "q" + std::to_string(i) + "-" +
                                                                                     std::to_string(asked_) + "." + domain_);
            ::send(askers_[i].fd, question.data(), question.size(), 0);
        }
        ++asked_;
    }
    // Up to `count` questions that reach the stub, each asked again; how many.
    int forward(int count, int milliseconds) {
        int forwarded = 0;
        std::uint8_t buffer[512];
        while (forwarded < count && netfilter::testing::waitFor(stub_.fd, POLLIN, milliseconds)) {
            const ssize_t size = ::recv(stub_.fd, buffer, sizeof buffer, 0);
            if (size <= 0 || ::send(forward_.fd, buffer, static_cast<std::size_t>(size), 0) != size) break;
            ++forwarded;
        }
        return forwarded;
    }

    std::string domain_;
    netfilter::testing::Fd stub_, forward_;
    std::vector<netfilter::testing::Fd> askers_;
    std::atomic<long> asked_{0};
    bool started_ = false;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Questions to the machine's resolver that is never answered, one user's
// or 72 accounts'.
struct ResolverAskers {
    const char* what;
    std::vector<std::uint32_t> askers;
    int burst, perSecond;
};

std::vector<ResolverAskers> resolverAskers() {
    std::vector<std::uint32_t> accounts;
    for (std::uint32_t i = 0; i < 72; ++i) accounts.push_back(3000 + i);
    // Past the 512 the resolver's account may keep waiting; past the 16,384
    // of all accounts together.
    return {{"a user asks 50 new names a second", {65534}, 600, 50},
            {"72 accounts ask 15 new names a second", accounts, 240, 15}};
}

Rule deniedDomain(const std::string& domain) {
    Rule rule;
    rule.id = UUID::random();
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::any();
    rule.destination = DestinationMatch::domain(domain);
    rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return rule;
}

} // namespace

// Questions given up elsewhere hide no user's own lost name: a user asks the
// machine's resolver new names that are never answered, or 72 accounts do,
// so the resolver's and the accounts' questions are given up by the
// thousand. Meanwhile a remote host floods another user's conversations
// while the daemon is held still, and that user's answer reaches the
// application unread: its connection to the address the answer named is
// not allowed for want of the rule that denies the name. In the first
// round the user has 17 more questions of another domain waiting, asked
// before: more names may be lost than a flow is decided under, and the
// connection takes the fallback, which refuses. With the BPF program and
// without. Before, everyone's sixteen lost names were told before the
// user's own, and the connection was allowed; and a flow decided under
// sixteen names of the user's that the rules allow was allowed.
TEST_F(DaemonEndToEnd, QuestionsGivenUpElsewhereHideNoUsersOwnLostName) {
    const auto conf = scratch.path / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.53\n";
    constexpr std::uint32_t resolverAccount = 2003, user = 2002;
    const std::string silent = "10.211.0.3", resolverAddress = "10.211.0.4", flooder = "10.211.0.5";
    for (const auto& address : {silent, resolverAddress, flooder}) ASSERT_TRUE(addServerAddress(*pair, address));
    constexpr int rounds = 2; // per case and daemon
    for (int i = 0; i < 2 * 2 * rounds; ++i) ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const auto neverAnswers = resolverAt(pair->server(), silent);
    const auto resolver = resolverAt(pair->server(), resolverAddress);
    int next = 0;
    std::uint16_t firstPort = 20000;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_TRUE(restartReading(daemon, *pair, conf, scratch.path / (bpf ? "with-bpf" : "without-bpf"), bpf));
        setMode(FilterMode::blockList());
        setPolicy(30, Verdict::deny);
        decideByName(7464, Verdict::deny);
        for (const auto& c : resolverAskers()) {
            SCOPED_TRACE(c.what);
            AskingTheStub asking(*pair, resolverAccount, silent, neverAnswers.fd, c.askers, c.burst, c.perSecond,
                                 "flood.example.test");
            ASSERT_TRUE(asking.started()) << "the questions reached the stub and the resolver's server";
            // The user's conversations the flood goes to, and the user's own
            // with its resolver: given the same DNS slot.
            ASSERT_TRUE(startConversations(*pair, user, {flooder}, firstPort, 1000));
            const auto floodPort = firstPort;
            firstPort = static_cast<std::uint16_t>(firstPort + 1000);
            int allowed = 0;
            for (int round = 0; round < rounds; ++round) {
                const std::string named = "10.211.0." + std::to_string(100 + next);
                const auto asks = askingSocket(pair->client(), user);
                ASSERT_GE(asks.fd, 0);
                const auto to = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
                ASSERT_EQ(::connect(asks.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
                // Generous: a loaded machine may take seconds.
                const auto ask = [&](std::uint16_t id, const std::string& name) {
                    const auto question = dnsMessage(id, name);
                    EXPECT_EQ(::send(asks.fd, question.data(), question.size(), 0), static_cast<ssize_t>(question.size()));
                    return receive(resolver.fd, 20000);
                };
                const std::string first = "w" + std::to_string(next) + ".svc.tvq.test",
                                  second = "v" + std::to_string(next) + ".svc.tvq.test";
                ++next;
                const auto port = ask(1, first);
                ASSERT_TRUE(port) << "the first question reached the resolver";
                sendTo(resolver.fd, dnsMessage(1, first, v4("10.211.0.99")), NamespacePair::clientAddress4, *port);
                ASSERT_TRUE(receive(asks.fd, 20000)) << "the first question was answered";
                if (round == 0) {
                    for (std::uint16_t i = 0; i < 17; ++i) {
                        ASSERT_TRUE(ask(static_cast<std::uint16_t>(10 + i), "o" + std::to_string(i) + ".other.test"))
                            << "the user's waiting question " << i;
                    }
                }
                ASSERT_TRUE(ask(2, second)) << "the second question reached the resolver";
                // Its copy is read by the daemon meanwhile.
                std::this_thread::sleep_for(300ms);

                const GoesOn goesOn{daemon->process()};
                ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
                std::optional<DnsAnswerFlood> flood;
                flood.emplace(pair->server(), flooder, floodTargets(floodPort, 1000), 100000, 60s);
                std::this_thread::sleep_for(1s);
                bool answered = false;
                for (int i = 0; i < 10 && !answered; ++i) {
                    sendTo(resolver.fd, dnsMessage(2, second, v4(named.c_str())), NamespacePair::clientAddress4, *port);
                    answered = receive(asks.fd, 500).has_value();
                }
                const std::string id = std::to_string(user);
                Child client(pair->client().name(),
                             {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                              probeExecutable().string(), "tcp", named, "7464", "--wait", "15"},
                             scratch.path / ("hidden-" + std::to_string(next) + ".log"));
                // Its SYN waits in the flow queue for the daemon, however
                // long a loaded machine takes to start the client.
                // New flows wait in one of three queues.
                const netfilter::RuleLayout layout;
                bool queued = false;
                for (const auto end = std::chrono::steady_clock::now() + 15s;
                     !queued && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
                    for (const auto queue : {layout.flowQueue, layout.overShareQueue, layout.ownShareQueue})
                        queued = queued || queueHeld(pair->client(), queue) > 0;
                daemon->process().signal(SIGCONT);
                ASSERT_TRUE(queued) << "the connection's SYN reached the flow queue";
                ASSERT_TRUE(answered) << "the answer passed the stopped daemon";
                const auto outcome = finish(client);
                EXPECT_EQ(outcome.outcome, "refused") << outcome.output;
                allowed += outcome.outcome == "connected";
                if (round == 0) {
                    // The waiting questions answered once the flood is over
                    // and its answers are read: past sixteen names lost, the
                    // user's next lookup from a new conversation would take
                    // the fallback too.
                    flood.reset();
                    const auto queues = netfilter::RuleLayout{}.dnsQueues();
                    for (const auto end = std::chrono::steady_clock::now() + 20s;
                         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
                        std::int64_t held = 0;
                        for (const auto queue : queues) held += queueHeld(pair->client(), queue);
                        if (held == 0) break;
                    }
                    for (std::uint16_t i = 0; i < 17; ++i) {
                        const std::string name = "o" + std::to_string(i) + ".other.test";
                        sendTo(resolver.fd, dnsMessage(static_cast<std::uint16_t>(10 + i), name, v4("10.211.0.98")),
                               NamespacePair::clientAddress4, *port);
                        EXPECT_TRUE(receive(asks.fd, 20000)) << "the answer to " << name;
                    }
                }
            }
            EXPECT_EQ(allowed, 0) << "of " << rounds << " connections to names that were lost, after "
                                  << asking.asked() << " questions of each asker";
        }
    }
}

// One user's names refuse no other user's connections: with an
// administrator's rule that denies a domain, a user asks the machine's
// resolver new names of the domain, never answered, 50 a second, or 72
// accounts ask 15 a second each, so the resolver's questions and the
// accounts' own are given up by the thousand. Meanwhile other users and
// root connect to a plain address: every connection is allowed (the asker's
// own may take the fallback). With the BPF program and without. Before, a
// question of the resolver's or of the 65th account given up counted for
// everyone, and every user's and root's connections to an address without
// a name took the fallback.
TEST_F(DaemonEndToEnd, OneUsersQuestionsToTheMachinesResolverRefuseNoOtherUsersConnections) {
    const auto conf = scratch.path / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.53\n";
    constexpr std::uint32_t resolverAccount = 2003;
    const std::string silent = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, silent));
    const auto neverAnswers = resolverAt(pair->server(), silent);
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_TRUE(restartReading(daemon, *pair, conf, scratch.path / (bpf ? "with-bpf" : "without-bpf"), bpf));
        setMode(FilterMode::blockList());
        setPolicy(30, Verdict::deny);
        daemon->call(daemon->client().setManagedRules({deniedDomain("ads.example")}));
        for (const auto& c : resolverAskers()) {
            SCOPED_TRACE(c.what);
            AskingTheStub asking(*pair, resolverAccount, silent, neverAnswers.fd, c.askers, c.burst, c.perSecond,
                                 "ads.example");
            ASSERT_TRUE(asking.started()) << "the questions reached the stub and the resolver's server";
            int others = 0, roots = 0;
            for (int i = 0; i < 10; ++i) {
                const auto client = probeAs(i % 2 ? 2002 : 2004, {"tcp", NamespacePair::serverAddress4, "7465"});
                EXPECT_EQ(client.outcome, "connected") << client.output;
                others += client.outcome == "connected";
            }
            for (int i = 0; i < 5; ++i) {
                const auto client = probe({"tcp", NamespacePair::serverAddress4, "7465"});
                EXPECT_EQ(client.outcome, "connected") << client.output;
                roots += client.outcome == "connected";
            }
            EXPECT_EQ(others, 10) << "other users' connections, after " << asking.asked() << " questions of each asker";
            EXPECT_EQ(roots, 5) << "root's connections";
        }
    }
}

// One account's flood of answers costs another user no name: a remote host
// flooding a thousand conversations root started, or a local user keeping
// 76,000 answered, fills only the answer queue of whoever started them.
// Meanwhile another user looks up new names of the domain, one new address
// each, and connects; every connection is decided by its name rule, in Block
// List by the rule that denies the domain (the fallback would allow it), in
// Block Everything by the managed rule that allows only the domain. With the
// BPF program and without. Before, the answers of all conversations shared
// one queue, which passed the other user's unread: connections the domain's
// rule allows were refused, and those it denies took the fallback.
TEST_F(DaemonEndToEnd, OneAccountsFloodOfAnswersCostsAnotherUserNoName) {
    const std::string first = "10.211.0.3", second = "10.211.0.5", resolverAddress = "10.211.0.4";
    for (const auto& address : {first, second, resolverAddress}) ASSERT_TRUE(addServerAddress(*pair, address));
    constexpr int names = 8; // each user's lookups per mode, flood and daemon
    for (int i = 0; i < 2 * 2 * 2 * names; ++i)
        ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    AnyNameResolver resolver(pair->server(), resolverAddress, numberedAddress);
    int next = 0;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        if (!bpf) {
            ASSERT_NO_FATAL_FAILURE(restartDaemon(false, "without-bpf"));
        }
        // Block List: the user's rule denies the domain on 7464, where
        // anything else is allowed, and a flow whose name was lost would
        // take the fallback, an allow. Block Everything: the managed rules
        // allow the domain on 7463, and lookups.
        decideByName(7464, Verdict::deny);
        setPolicy(30, Verdict::allow);
        daemon->call(daemon->client().setManagedRules(
            {managed(Verdict::allow, DestinationMatch::domain("svc.tvq.test"), 7463, std::nullopt),
             managed(Verdict::allow, DestinationMatch::anything(), 53, Transport::udp())}));
        SpreadAnswers answers(*pair);
        for (const auto& flood : SpreadAnswers::both(first, second)) {
            SCOPED_TRACE(flood.what);
            ASSERT_TRUE(answers.start(flood));
            for (const bool blockList : {true, false}) {
                SCOPED_TRACE(blockList ? "Block List" : "Block Everything");
                setMode(blockList ? FilterMode::blockList() : FilterMode::blockEverything());
                int misjudged = 0;
                for (int i = 0; i < names; ++i) {
                    const std::string name = "v" + std::to_string(next++) + ".svc.tvq.test";
                    const auto client =
                        probeAs(2002, {"tcp", name, blockList ? "7464" : "7463", "--dns", resolverAddress});
                    const std::string wanted = blockList ? "refused" : "connected";
                    const bool right = client.outcome.find(wanted) != std::string::npos;
                    EXPECT_TRUE(right) << name << ": " << client.output;
                    misjudged += !right;
                }
                EXPECT_EQ(misjudged, 0) << "of " << names << " connections, during a flood of " << answers.sent()
                                        << " answers";
            }
        }
    }
}

// Uids that each keep one DNS question unanswered (to a server that never
// answers, asked again before the last one could expire): 70 of one
// person's subordinate range, or 64 accounts of their own. Meanwhile another
// user looks up new names of the domain and connects: every connection is
// decided by its name rule, in Block List by the user's rule that denies the
// domain (the fallback would allow it), in Block Everything by the managed
// rule that allows only the domain. With the BPF program and without.
// Before, waiting questions were filed for 64 uids at most: the other
// user's were not filed, its names never learnt, and its flows taken for
// ones no name rule applies to.
TEST_F(DaemonEndToEnd, UidsKeepingQuestionsUnansweredCostAnotherUserNoName) {
    if (!fs::exists("/etc/subuid")) GTEST_SKIP() << "Skipped: this machine has no /etc/subuid for a test's to stand in for";
    constexpr std::uint32_t owner = 200000;
    const auto subuid = scratch.path / "subuid";
    std::ofstream(subuid) << "someone:" << owner << ":65536\n";
    const std::string silent = "10.211.0.3", resolverAddress = "10.211.0.4";
    for (const auto& address : {silent, resolverAddress}) ASSERT_TRUE(addServerAddress(*pair, address));
    constexpr int names = 10; // the other user's lookups per mode, case and daemon
    for (int i = 0; i < 2 * 2 * 2 * names; ++i)
        ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    AnyNameResolver resolver(pair->server(), resolverAddress, numberedAddress);
    // Hears the questions and never answers.
    const auto neverAnswers = resolverAt(pair->server(), silent);
    struct Case {
        const char* what;
        std::vector<std::uint32_t> askers;
    };
    std::vector<std::uint32_t> range, accounts;
    for (std::uint32_t i = 1; i <= 70; ++i) range.push_back(owner + i);
    for (std::uint32_t i = 0; i < 64; ++i) accounts.push_back(3000 + i);
    const Case cases[] = {{"70 uids of one subordinate range", range}, {"64 accounts", accounts}};
    int next = 0;
    std::uint16_t id = 1;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        daemon.reset();
        std::string whyNot;
        std::vector<std::string> through{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                         "-c", "mount --bind \"$1\" /etc/subuid && shift && exec \"$@\"", "sh",
                                         subuid.string()};
        if (!bpf) {
            const auto withoutBpf = asUnderItsUnit(whyNot, {"bpf"});
            ASSERT_TRUE(withoutBpf) << whyNot;
            through.insert(through.end(), withoutBpf->begin(), withoutBpf->end());
        }
        daemon = Daemon::start(*pair, scratch.path / (bpf ? "with-bpf" : "without-bpf"), whyNot, {}, 60s, through);
        ASSERT_TRUE(daemon) << whyNot;
        decideByName(7464, Verdict::deny);
        setPolicy(30, Verdict::allow);
        daemon->call(daemon->client().setManagedRules(
            {managed(Verdict::allow, DestinationMatch::domain("svc.tvq.test"), 7463, std::nullopt),
             managed(Verdict::allow, DestinationMatch::anything(), 53, Transport::udp())}));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<netfilter::testing::Fd> asking;
            for (const std::uint32_t uid : c.askers) {
                asking.push_back(askingSocket(pair->client(), uid));
                ASSERT_GE(asking.back().fd, 0);
            }
            for (const bool blockList : {true, false}) {
                SCOPED_TRACE(blockList ? "Block List" : "Block Everything");
                setMode(blockList ? FilterMode::blockList() : FilterMode::blockEverything());
                // Each asks again: a question of its waits all along.
                for (const auto& socket : asking)
                    sendTo(socket.fd, dnsMessage(id, "waits" + std::to_string(id) + ".example.test"), silent.c_str(), 53);
                ++id;
                int heard = 0;
                while (heard < static_cast<int>(asking.size()) && receive(neverAnswers.fd, 5000)) ++heard;
                ASSERT_EQ(heard, static_cast<int>(asking.size())) << "every question left";
                int misjudged = 0;
                for (int i = 0; i < names; ++i) {
                    const std::string name = "v" + std::to_string(next++) + ".svc.tvq.test";
                    const auto client =
                        probeAs(2002, {"tcp", name, blockList ? "7464" : "7463", "--dns", resolverAddress});
                    const std::string wanted = blockList ? "refused" : "connected";
                    const bool right = client.outcome.find(wanted) != std::string::npos;
                    EXPECT_TRUE(right) << name << ": " << client.output;
                    misjudged += !right;
                    // Spread over five seconds a mode: the far side's
                    // questions are watched for ten a case.
                    std::this_thread::sleep_for(450ms);
                }
                EXPECT_EQ(misjudged, 0) << "of " << names << " connections";
            }
        }
    }
}

// A user's DNS conversation kept across a restart of the filter, over TCP
// or UDP: the daemon before gave it a DNS slot, which the connection's mark
// keeps, and the daemon after gives that slot to the first account that
// asks, another one, whose flood of answers then fills its queue. The
// user's lookups over the kept conversation go on meanwhile, the first one
// answered while the daemon is held and that queue is full, and its
// connections to the names it looked up are decided by the rule that denies
// the domain (the fallback would allow them). Over TCP the user's client
// writes each question's length apart from the question. With the BPF
// program and without. Before, the kept conversation's answers went to the
// other account's queue and passed unread, a loss counted for that account
// alone, and a kept TCP conversation was not followed at all, or, where its
// client wrote the length apart, never again: every later name took the
// fallback.
TEST_F(DaemonEndToEnd, AConversationKeptAcrossARestartKeepsNoSlotOfTheDaemonBefore) {
    const std::string flooder = "10.211.0.3", resolverAddress = "10.211.0.4";
    for (const auto& address : {flooder, resolverAddress}) ASSERT_TRUE(addServerAddress(*pair, address));
    constexpr int names = 10; // per transport and daemon
    for (int i = 0; i < 2 * 2 * names; ++i) ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    constexpr std::uint32_t user = 2002, other = 65534;
    int next = 0;
    std::uint16_t firstPort = 20000;
    for (const bool bpf : {true, false}) {
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(std::string(bpf ? "with BPF" : "without BPF") + (tcp ? ", TCP" : ", UDP"));
            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "before" + std::to_string(next)));
            setMode(FilterMode::blockList());
            // The user's conversation, and its first question: the first
            // account to ask, it is given the first slot of the account's.
            netfilter::testing::Fd asking, listener, resolver;
            if (tcp) {
                listener = tcpResolverAt(*pair, AF_INET, resolverAddress, 1);
                ASSERT_GE(listener.fd, 0);
            } else {
                resolver = resolverAt(pair->server(), resolverAddress);
            }
            {
                NetworkNamespace::Entered inside(pair->client());
                ::setfsuid(user);
                asking = netfilter::testing::Fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
                ::setfsuid(0);
                const int one = 1;
                if (tcp) ::setsockopt(asking.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                const auto to = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
                ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
            }
            if (tcp) {
                ASSERT_TRUE(netfilter::testing::waitFor(listener.fd, POLLIN, 5000));
                resolver = netfilter::testing::Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
                ASSERT_GE(resolver.fd, 0);
            }
            // One lookup on the conversation: the question out, its answer
            // back; the address it names. The answer may come while the
            // daemon is held (`meanwhile` runs between the two): it is
            // waited for once that is done.
            const auto lookUp = [&](std::uint16_t id, const std::string& name, std::array<std::uint8_t, 4> address,
                                    const std::function<void(const std::function<void()>&)>& meanwhile = nullptr) {
                const auto answer = dnsMessage(id, name, address);
                std::optional<std::uint16_t> port = 53;
                if (tcp) {
                    if (!askOverTcp(asking.fd, resolver.fd, id, name, true)) return false;
                } else {
                    const auto question = dnsMessage(id, name);
                    if (::send(asking.fd, question.data(), question.size(), 0) !=
                        static_cast<ssize_t>(question.size()))
                        return false;
                    port = receive(resolver.fd);
                    if (!port) return false;
                }
                const auto send = [&] {
                    const auto back = framed(answer);
                    if (tcp)
                        ::send(resolver.fd, back.data(), back.size(), 0);
                    else
                        sendTo(resolver.fd, answer, NamespacePair::clientAddress4, *port);
                };
                if (meanwhile)
                    meanwhile(send);
                else
                    send();
                return tcp ? readWhole(asking.fd, answer.size() + 2) : receive(asking.fd).has_value();
            };
            ASSERT_TRUE(lookUp(1, "first.tvq.test", v4("10.211.0.99"))) << "the conversation began";

            ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, "after" + std::to_string(next)));
            // The other account asks first now: the slot the user's
            // conversation was given is the other account's.
            ASSERT_TRUE(startConversations(*pair, other, {flooder}, firstPort, 1000));
            setMode(FilterMode::blockList());
            decideByName(7464, Verdict::deny);
            setPolicy(30, Verdict::allow);
            DnsAnswerFlood flood(pair->server(), flooder, floodTargets(firstPort, 1000), 100000, 60s);
            firstPort = static_cast<std::uint16_t>(firstPort + 1000);
            for (const auto end = std::chrono::steady_clock::now() + 20s;
                 flood.sent() < 100000 && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            // The first answer comes while the daemon is held and the flood
            // has filled the queue of the slot the conversation was given
            // before: it passes that queue unread, where the conversation
            // still sends its answers there.
            const std::function<void(const std::function<void()>&)> held = [&](const std::function<void()>& answer) {
                // Its question's copy is read by the daemon meanwhile.
                std::this_thread::sleep_for(300ms);
                const GoesOn goesOn{daemon->process()};
                ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
                std::this_thread::sleep_for(1s);
                answer();
                std::this_thread::sleep_for(300ms);
            };
            int misjudged = 0;
            for (int i = 0; i < names; ++i) {
                const int n = next++;
                const std::string address = "10.211.0." + std::to_string(100 + n);
                ASSERT_TRUE(lookUp(static_cast<std::uint16_t>(100 + n), "v" + std::to_string(n) + ".svc.tvq.test",
                                   v4(address.c_str()), i == 0 ? held : nullptr))
                    << "lookup " << n;
                const auto client = probeAs(user, {"tcp", address, "7464"});
                const bool right = client.outcome.find("refused") != std::string::npos;
                EXPECT_TRUE(right) << address << ": " << client.output;
                misjudged += !right;
                // The far side is watched for ten seconds at least.
                std::this_thread::sleep_for(1s);
            }
            EXPECT_EQ(misjudged, 0) << "of " << names << " connections, during a flood of " << flood.sent()
                                    << " answers";
        }
    }
}

// Another socket's SYN on the very addresses and ports of a user's DNS
// conversation over TCP: a program binds the conversation's local port
// beside it, sets a routing header toward the user's resolver and connects
// elsewhere, so its SYN carries the conversation's addresses and ports. It
// is decided for its own socket, and the conversation stays the user's: it
// keeps its DNS slot, and the names looked up on it after the SYN are
// learnt. In Block List the rule that denies the domain refuses the user's
// connection to a name looked up after the SYN (the fallback would allow
// it); in Block Everything the managed rule that allows the domain lets it
// through (the fallback would refuse it). Riders of another user and of the
// user's own uid (another program), with the BPF program and without.
// Before, the SYN's copy was filed into the conversation's stream, which
// started again at the rider's sequence number: every later question was
// dropped as bytes already seen, or every later name counted as lost; and
// the SYN moved the conversation to the rider's DNS slot.
TEST_F(DaemonEndToEnd, AnotherSocketsSynOnADnsConversationOverTcpCostsItNoName) {
    ASSERT_TRUE(pair->carryLongHeaders());
    const std::string resolverAddress = "fd00:211::35";
    ASSERT_EQ(netfilter::testing::shell("ip -n " + pair->server().name() + " addr add " + resolverAddress +
                                        "/64 dev veth-s nodad"),
              0);
    constexpr std::uint32_t user = 2002, other = 65534;
    // Per daemon and mode: two of another user's riders to one of the user's own.
    constexpr int conversations = 15;
    for (int i = 0; i < 2 * 2 * conversations; ++i)
        ASSERT_TRUE(addServerAddress(*pair, "10.211.0." + std::to_string(100 + i)));
    const auto listener = tcpResolverAt(*pair, AF_INET6, resolverAddress, 16);
    ASSERT_GE(listener.fd, 0);
    // The DNS slot bits of the conversation from `local`, as the kernel keeps them.
    const auto slotOf = [&](std::uint16_t local) { return dnsSlotBits(pair->client(), local, false); };
    int next = 0;
    std::uint16_t local = 43000;
    for (const bool bpf : {true, false}) {
        SCOPED_TRACE(bpf ? "with BPF" : "without BPF");
        ASSERT_NO_FATAL_FAILURE(restartDaemon(bpf, bpf ? "with-bpf" : "without-bpf"));
        decideByName(7464, Verdict::deny);
        daemon->call(daemon->client().setManagedRules(
            {managed(Verdict::allow, DestinationMatch::domain("svc.tvq.test"), 7463, std::nullopt),
             managed(Verdict::allow, DestinationMatch::anything(), 53, Transport::tcp())}));
        for (const bool blockList : {true, false}) {
            SCOPED_TRACE(blockList ? "Block List" : "Block Everything");
            setMode(blockList ? FilterMode::blockList() : FilterMode::blockEverything());
            setPolicy(30, blockList ? Verdict::allow : Verdict::deny);
            int misjudged = 0, moved = 0;
            for (int i = 0; i < conversations; ++i) {
                const std::uint32_t rider = i % 3 == 2 ? user : other;
                SCOPED_TRACE("ridden by uid " + std::to_string(rider) + " from port " + std::to_string(local));
                netfilter::testing::Fd asking;
                {
                    NetworkNamespace::Entered inside(pair->client());
                    ::setfsuid(user);
                    asking = netfilter::testing::Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    ::setfsuid(0);
                    // As the rider's, so both may hold the port.
                    const int one = 1;
                    ::setsockopt(asking.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                    const auto from =
                        netfilter::testing::socketAddress(AF_INET6, NamespacePair::clientAddress6, local);
                    const auto to = netfilter::testing::socketAddress(AF_INET6, resolverAddress.c_str(), 53);
                    ASSERT_EQ(::bind(asking.fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in6)), 0);
                    ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in6)), 0);
                }
                ASSERT_TRUE(netfilter::testing::waitFor(listener.fd, POLLIN, 5000));
                const netfilter::testing::Fd resolver(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
                ASSERT_GE(resolver.fd, 0);
                ASSERT_TRUE(lookUpOverTcp(asking.fd, resolver.fd, 1, "first.tvq.test", v4("10.211.0.99")))
                    << "the conversation began";
                const auto slot = slotOf(local);
                ASSERT_TRUE(slot && *slot != 0) << "the conversation was given a DNS slot";
                // Its SYN goes to the resolver by way of the routing header;
                // what it connects to never answers it.
                const auto ridden = probeAs(rider, {"tcp", NamespacePair::serverAddress6, "53", "--from-port",
                                                    std::to_string(local), "--via", resolverAddress, "--wait", "1"});
                EXPECT_NE(ridden.outcome, "connected") << ridden.output;
                moved += slotOf(local) != slot;
                const int n = next++;
                const std::string address = "10.211.0." + std::to_string(100 + n);
                ASSERT_TRUE(lookUpOverTcp(asking.fd, resolver.fd, static_cast<std::uint16_t>(100 + n),
                                          "v" + std::to_string(n) + ".svc.tvq.test", v4(address.c_str())))
                    << "the lookup after the SYN";
                const auto client = probeAs(user, {"tcp", address, blockList ? "7464" : "7463"});
                const std::string wanted = blockList ? "refused" : "connected";
                const bool right = client.outcome == wanted;
                EXPECT_TRUE(right) << address << ": " << client.output;
                misjudged += !right;
                ++local;
            }
            EXPECT_EQ(misjudged, 0) << "of " << conversations << " ridden conversations' lookups";
            EXPECT_EQ(moved, 0) << "of " << conversations << " conversations moved to another DNS slot";
        }
    }
}

// Past the kernel's rule (each answer comes back on a conversation that
// really asked), the name cache's own matching keeps an answer from naming
// a flow unless it answers the question asked on that very conversation,
// once. Each case asks for the allowed domain's name and gets an answer
// that names the server's address, which a flow to it then shows.
TEST_F(DaemonEndToEnd, AnAnswerOnAConversationThatAskedNamesNothingUnlessItAnswersThatQuestion) {
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::udp());
    const std::string first = "10.211.0.3", second = "10.211.0.4";
    ASSERT_TRUE(addServerAddress(*pair, first));
    ASSERT_TRUE(addServerAddress(*pair, second));
    auto resolver = resolverAt(pair->server(), first);
    auto otherResolver = resolverAt(pair->server(), second);
    const auto server = v4(NamespacePair::serverAddress4);
    const auto question = dnsMessage(7, serverName);
    const auto answer = dnsMessage(7, serverName, server);

    // Asks the question from a socket of its own; returns the socket and the
    // port the resolver saw it come from.
    const auto ask = [&](int resolverFd, const std::string& at, const std::vector<std::uint8_t>& message,
                         netfilter::testing::Fd* asking) -> std::uint16_t {
        if (asking->fd < 0) *asking = askingSocket(pair->client());
        sendTo(asking->fd, message, at.c_str(), 53);
        const auto from = receive(resolverFd);
        EXPECT_TRUE(from) << "the question reached " << at;
        return from.value_or(0);
    };
    struct Case {
        const char* what;
        std::int64_t port;
        // Asks and answers; returns the socket the answer was sent to.
        std::function<netfilter::testing::Fd()> exchange;
        const char* seen;
    };
    const Case cases[] = {
        {"another transaction id", 7460,
         [&] {
             netfilter::testing::Fd asking;
             const auto port = ask(resolver.fd, first, question, &asking);
             sendTo(resolver.fd, dnsMessage(8, serverName, server), NamespacePair::clientAddress4, port);
             return asking;
         },
         "refused"},
        {"another question", 7461,
         [&] {
             netfilter::testing::Fd asking;
             const auto port = ask(resolver.fd, first, question, &asking);
             sendTo(resolver.fd, dnsMessage(7, "www.svc.tvq.test", server), NamespacePair::clientAddress4, port);
             return asking;
         },
         "refused"},
        {"another server the same socket asked something else", 7462,
         [&] {
             netfilter::testing::Fd asking;
             ask(resolver.fd, first, question, &asking);
             const auto port = ask(otherResolver.fd, second, dnsMessage(99, "other.tvq.test"), &asking);
             sendTo(otherResolver.fd, answer, NamespacePair::clientAddress4, port);
             return asking;
         },
         "refused"},
        {"another port of this machine that asked something else", 7463,
         [&] {
             netfilter::testing::Fd asking, other;
             ask(resolver.fd, first, question, &asking);
             const auto port = ask(resolver.fd, first, dnsMessage(99, "other.tvq.test"), &other);
             sendTo(resolver.fd, answer, NamespacePair::clientAddress4, port);
             return other;
         },
         "refused"},
        {"a second answer to a question answered already", 7464,
         [&] {
             netfilter::testing::Fd asking;
             const auto port = ask(resolver.fd, first, question, &asking);
             sendTo(resolver.fd, dnsMessage(7, serverName, v4("198.18.0.1")), NamespacePair::clientAddress4, port);
             EXPECT_TRUE(receive(asking.fd)) << "the first answer came";
             sendTo(resolver.fd, answer, NamespacePair::clientAddress4, port);
             return asking;
         },
         "refused"},
        // Last: from here on the server's address has its name.
        {"the answer to the question", 7465,
         [&] {
             netfilter::testing::Fd asking;
             const auto port = ask(resolver.fd, first, question, &asking);
             sendTo(resolver.fd, answer, NamespacePair::clientAddress4, port);
             return asking;
         },
         "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decideByName(c.port, Verdict::allow);
        const auto asking = c.exchange();
        // Once it is delivered, the daemon has seen it.
        ASSERT_TRUE(receive(asking.fd)) << "the answer reached the asking socket";
        const auto client = probe({"tcp", NamespacePair::serverAddress4, std::to_string(c.port)});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host.has_value(), std::string(c.seen) == "connected");
    }
}

// The kernel's rule, by its outcome: an answer from port 53 that belongs to
// no conversation that asked never reaches the daemon. With the daemon
// stopped, what is queued to it waits; an answer that is not queued is
// delivered at once. An answer to a real question waits, which shows that
// answers do go to the daemon.
TEST_F(DaemonEndToEnd, AnAnswerNobodyAskedForNeverReachesTheDaemon) {
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::udp());
    const std::string address = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, address));
    auto resolver = resolverAt(pair->server(), address);
    const auto answer = dnsMessage(7, serverName, v4(NamespacePair::serverAddress4));
    auto asking = askingSocket(pair->client());
    sendTo(asking.fd, dnsMessage(7, serverName), address.c_str(), 53);
    const auto port = receive(resolver.fd);
    ASSERT_TRUE(port) << "the question reached the resolver";
    // Bound, so the answer is delivered rather than refused; asked nothing.
    auto unasked = askingSocket(pair->client());
    const auto bound = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, 33336);
    ASSERT_EQ(::bind(unasked.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)), 0);

    ASSERT_TRUE(holdDaemon()) << "the daemon stopped";
    sendTo(resolver.fd, answer, NamespacePair::clientAddress4, 33336);
    const bool unaskedDelivered = receive(unasked.fd).has_value();
    sendTo(resolver.fd, answer, NamespacePair::clientAddress4, *port);
    const bool askedHeld = !receive(asking.fd, 1000).has_value();
    daemon->process().signal(SIGCONT);
    EXPECT_TRUE(unaskedDelivered) << "the unasked-for answer passed by the stopped daemon";
    EXPECT_TRUE(askedHeld) << "the answer to the question waited for the stopped daemon";
    EXPECT_TRUE(receive(asking.fd)) << "and came once it ran";
}

// DNS over TCP: the stream's answer names the flow, once it answers the
// question asked in that stream; an answer with another transaction id in
// the same stream names nothing.
TEST_F(DaemonEndToEnd, AnAnswerOverTcpNamesTheFlowOfItsQuestion) {
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::any(), DestinationMatch::anything(), 53, Transport::tcp());
    const std::string address = "10.211.0.3";
    ASSERT_TRUE(addServerAddress(*pair, address));
    const auto listener = tcpResolverAt(*pair, AF_INET, address, 1);
    ASSERT_GE(listener.fd, 0);
    netfilter::testing::Fd asking;
    {
        NetworkNamespace::Entered inside(pair->client());
        asking = netfilter::testing::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto to = netfilter::testing::socketAddress(AF_INET, address.c_str(), 53);
        ASSERT_EQ(::connect(asking.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    }
    ASSERT_TRUE(netfilter::testing::waitFor(listener.fd, POLLIN, 5000));
    netfilter::testing::Fd resolver(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(resolver.fd, 0);
    const auto framed = [](std::vector<std::uint8_t> message) {
        message.insert(message.begin(),
                       {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())});
        return message;
    };
    const auto sendAll = [](int fd, const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    };
    // Reads one framed message of `size` bytes: the daemon has seen it then.
    const auto readMessage = [](int fd, std::size_t size) {
        std::vector<std::uint8_t> bytes(size + 2);
        std::size_t got = 0;
        while (got < bytes.size() && netfilter::testing::waitFor(fd, POLLIN, 5000)) {
            const ssize_t more = ::recv(fd, bytes.data() + got, bytes.size() - got, 0);
            if (more <= 0) break;
            got += static_cast<std::size_t>(more);
        }
        return got == bytes.size();
    };
    const auto question = framed(dnsMessage(7, serverName));
    sendAll(asking.fd, question);
    ASSERT_TRUE(readMessage(resolver.fd, question.size() - 2));

    const auto server = v4(NamespacePair::serverAddress4);
    struct Case {
        const char* what;
        std::int64_t port;
        std::uint16_t id;
        const char* seen;
    };
    for (const Case& c : {Case{"another transaction id", 7460, 8, "refused"}, Case{"the answer", 7461, 7, "connected"}}) {
        SCOPED_TRACE(c.what);
        decideByName(c.port, Verdict::allow);
        const auto answer = framed(dnsMessage(c.id, serverName, server));
        sendAll(resolver.fd, answer);
        ASSERT_TRUE(readMessage(asking.fd, answer.size() - 2));
        const auto client = probe({"tcp", NamespacePair::serverAddress4, std::to_string(c.port)});
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.flow.destination.host.has_value(), std::string(c.seen) == "connected");
    }
}

TEST_F(DaemonEndToEnd, AskModeHoldsAFlowUntilItsAnswerOrTimeOutWhileOthersPass) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    addRule(Verdict::allow, AppMatch::path(probePath.string()), DestinationMatch::anything(), 7420);

    struct Case {
        std::int64_t port;
        std::optional<Verdict> answer; // none: nobody answers
        const char* seen;
        Reason reason;
        Verdict verdict;
    };
    const Case cases[] = {
        {7421, Verdict::allow, "connected", Reason::promptAnswer(), Verdict::allow},
        {7422, Verdict::deny, "refused", Reason::promptAnswer(), Verdict::deny},
        {7423, std::nullopt, "refused", Reason::promptTimeout(), Verdict::deny},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        // A short time-out through the policy, only where the time-out is
        // what the row is about.
        if (!c.answer) setPolicy(1, Verdict::deny);
        auto paused = startProbe({"tcp", NamespacePair::serverAddress4, std::to_string(c.port), "--wait", "20"});
        const auto questions = daemon->questions().waitFor(++asked, 10s);
        ASSERT_EQ(questions.size(), asked);
        EXPECT_EQ(questions.back().flow.destination.port, c.port);
        EXPECT_EQ(questions.back().flow.process.pid, paused->pid());
        if (c.answer) {
            EXPECT_TRUE(paused->running()) << "the flow waits for its answer";
            const auto other = probe({"tcp", NamespacePair::serverAddress4, "7420"});
            EXPECT_EQ(other.outcome, "connected") << "other flows pass meanwhile: " << other.output;
            EXPECT_TRUE(paused->running());
            daemon->questions().answer(c.port, *c.answer);
        }
        const auto client = finish(*paused);
        EXPECT_EQ(client.outcome, c.seen) << client.output;
        const auto record = bookedOnce(c.port, client);
        EXPECT_EQ(record.verdict, c.verdict);
        EXPECT_EQ(record.reason, c.reason);
    }
}

// An ordinary user whose flows nobody answers has further new ones dropped
// without a question once its share waits: booked nowhere, so the status
// counts them for whoever asks.
TEST_F(DaemonEndToEnd, TheStatusCountsTheFlowsDroppedUnaskedOnceAUsersShareWaits) {
    setMode(FilterMode::ask());
    setPolicy(300, Verdict::deny);
    const auto status = [&] { return daemon->call(daemon->client().status()); };
    EXPECT_EQ(status().flowsDroppedUnasked, 0) << "counted from the start";

    // Datagrams each from a socket of its own, to a port no rule decides:
    // every one is a flow of its own, held for its answer, faster than the
    // answers come, until its user's share of 512 is full.
    NewFlowFlood flood(pair->client(), 65534, 1, NamespacePair::serverAddress4, 7490, 1, 64, 60s);
    ASSERT_TRUE(flood.started());
    FilterStatus seen;
    const auto end = std::chrono::steady_clock::now() + 60s;
    do {
        seen = status();
        if (seen.flowsDroppedUnasked.value_or(0) > 0) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_GT(seen.flowsDroppedUnasked.value_or(0), 0) << "sent " << flood.sent();
}

// One socket's burst of datagrams while its flow waits for an answer: past
// the flow's room its packets are dropped undecided, and those too are
// counted where the user reads what was dropped.
TEST_F(DaemonEndToEnd, TheStatusCountsThePacketsAWaitingFlowHadNoRoomFor) {
    setMode(FilterMode::ask());
    setPolicy(300, Verdict::deny);
    const auto status = [&] { return daemon->call(daemon->client().status()); };
    EXPECT_EQ(status().flowsDroppedUnasked, 0) << "counted from the start";

    // The first datagram is held for its question and 63 more wait with it;
    // the other 36 have no room.
    const auto sent = probeAs(65534, {"udp", NamespacePair::serverAddress4, "7491", "--burst", "100", "--gap", "0",
                                      "--wait", "1"});
    EXPECT_EQ(sent.outcome, "no answer") << sent.output;
    EXPECT_EQ(daemon->questions().waitFor(1, 5s).size(), 1u);
    FilterStatus seen;
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
        seen = status();
        if (seen.flowsDroppedUnasked.value_or(0) >= 36) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_GE(seen.flowsDroppedUnasked.value_or(0), 36);
    EXPECT_EQ(seen.flowsPending, 1);
}

TEST_F(DaemonEndToEnd, TwoFlowsOfOneAppToOneDestinationShareOneQuestion) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    auto first = startProbe({"tcp", NamespacePair::serverAddress4, "7430", "--wait", "20"});
    ASSERT_EQ(daemon->questions().waitFor(1, 10s).size(), 1u);
    auto second = startProbe({"tcp", NamespacePair::serverAddress4, "7430", "--wait", "20"});
    EXPECT_EQ(daemon->questions().waitFor(2, 1s).size(), 1u) << "the second flow joins the first one's question";
    daemon->questions().answer(7430, Verdict::allow);

    const auto one = finish(*first), two = finish(*second);
    EXPECT_EQ(one.outcome, "connected") << one.output;
    EXPECT_EQ(two.outcome, "connected") << two.output;
    const auto records = recordsFor(7430, 2);
    ASSERT_EQ(records.size(), 2u);
    std::vector<pid_t> pids;
    for (const auto& record : records) {
        EXPECT_EQ(record.reason, Reason::promptAnswer());
        EXPECT_EQ(record.verdict, Verdict::allow);
        pids.push_back(record.flow.process.pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> expected{one.pid, two.pid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
}

TEST_F(DaemonEndToEnd, ACaptureHoldsTheFlowsPayloadForTshark) {
    if (::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "Skipped: tshark is not installed";
    setMode(FilterMode::ask());
    addRule(Verdict::allow, AppMatch::path(probePath.string()), DestinationMatch::anything(), 7440);
    const std::string started = daemon->call(daemon->client().startCapture(
        CaptureRequest::make(AppMatch::path(probePath.string()), DestinationMatch::host(NamespacePair::serverAddress4),
                             7440, 60, 1 << 20)));
    const std::string payload = "tervanquil captures this payload";
    const auto client = probe({"tcp", NamespacePair::serverAddress4, "7440", "--send", payload});
    EXPECT_EQ(client.outcome, "connected") << client.output;
    bookedOnce(7440, client);
    EXPECT_TRUE(daemon->call(daemon->client().stopCapture()));
    const auto bytes = daemon->call(daemon->client().captureFile());
    ASSERT_FALSE(bytes.empty()) << "the finished capture file";
    const auto file = scratch.path / "capture.pcapng";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string hex;
    for (unsigned char c : payload) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    // One line per packet: its source, its payload, and tshark's verdict on
    // each checksum (1: good) with checking switched on.
    std::string fields;
    const std::string command = "tshark -r " + file.string() +
                                " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -E separator=/t"
                                " -e ip.src -e tcp.payload -e ip.checksum.status -e tcp.checksum.status 2>/dev/null";
    if (FILE* tshark = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, tshark)) > 0) fields.append(buffer, count);
        ::pclose(tshark);
    }
    std::erase(fields, ':');
    bool outbound = false, inbound = false;
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream columns(line);
        std::string source, data, ipChecksum, tcpChecksum;
        std::getline(columns, source, '\t');
        std::getline(columns, data, '\t');
        std::getline(columns, ipChecksum, '\t');
        std::getline(columns, tcpChecksum, '\t');
        EXPECT_EQ(ipChecksum, "1") << line;
        EXPECT_EQ(tcpChecksum, "1") << line;
        if (data != hex) continue;
        // The server echoes the payload, so it is in the capture both ways.
        if (source == NamespacePair::clientAddress4) outbound = true;
        if (source == NamespacePair::serverAddress4) inbound = true;
    }
    EXPECT_TRUE(outbound) << "tshark read:\n" << fields;
    EXPECT_TRUE(inbound) << "tshark read:\n" << fields;
}

TEST_F(DaemonEndToEnd, TrafficPassesWhenTheDaemonIsKilledMidFlow) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    auto held = startProbe({"tcp", NamespacePair::serverAddress4, "7450", "--wait", "15"});
    ASSERT_EQ(daemon->questions().waitFor(1, 10s).size(), 1u);
    EXPECT_TRUE(held->running()) << "the flow waits for its answer";

    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait(10s));
    // The held SYN died with the queue; the client's next try passes.
    const auto resumed = finish(*held);
    EXPECT_EQ(resumed.outcome, "connected") << resumed.output;
    const auto fresh = probe({"tcp", NamespacePair::serverAddress4, "7451"});
    EXPECT_EQ(fresh.outcome, "connected") << fresh.output;
    const auto datagram = probe({"udp", NamespacePair::serverAddress6, "7451"});
    EXPECT_EQ(datagram.outcome, "answered") << datagram.output;
}

// Started by hand in the background (as the README shows), the filter
// outlives the terminal it was started from: the hang-up when the terminal
// closes neither ends it nor turns it off.
TEST_F(DaemonEndToEnd, AHangUpLeavesTheFilterFiltering) {
    setMode(FilterMode::blockList());
    addRule(Verdict::deny, AppMatch::path(probePath.string()), DestinationMatch::anything(), 7452);
    daemon->process().signal(SIGHUP);
    const auto refused = probe({"tcp", NamespacePair::serverAddress4, "7452"});
    EXPECT_EQ(refused.outcome, "refused") << refused.output;
    EXPECT_NO_THROW(daemon->call(daemon->client().ping()));
    EXPECT_TRUE(daemon->process().running());
    EXPECT_TRUE(rulesInstalled(pair->client()));
}

// A filter killed outright (SIGKILL, or a signal it does not catch) leaves
// its rules hooked in, its socket and the pin of its UDP match (on a BPF file
// system of its own where the machine's is not mounted). The next start
// replaces the rules, takes the socket's name and takes the rest away.
TEST_F(DaemonEndToEnd, AStartClearsWhatAKilledFilterLeft) {
    const auto pin = pinnedMatch(daemon->process().output());
    ASSERT_TRUE(pin) << daemon->process().output();
    const fs::path ownMount = pin->parent_path();
    const bool mountedItsOwn = ownMount.filename().string().starts_with("tervanquil-filter-bpf");
    const auto mounted = [&] {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" " + ownMount.string() + " ") != std::string::npos) return true;
        return false;
    };
    auto killed = std::move(daemon);
    killed->process().signal(SIGKILL);
    ASSERT_TRUE(killed->process().wait(10s));
    ASSERT_TRUE(fs::exists(*pin)) << "left behind";
    ASSERT_TRUE(rulesInstalled(pair->client())) << "left behind";
    const auto sockets = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(scratch.path / "run")) count += entry.is_socket();
        return count;
    };
    ASSERT_EQ(sockets(), 1) << "left behind";

    std::string whyNot;
    daemon = Daemon::start(*pair, scratch.path, whyNot);
    ASSERT_TRUE(daemon) << whyNot;
    EXPECT_FALSE(fs::exists(*pin));
    if (mountedItsOwn) {
        EXPECT_FALSE(mounted()) << ownMount;
        EXPECT_FALSE(fs::exists(ownMount));
    }
    for (const char* tool : {"iptables-save", "ip6tables-save"})
        EXPECT_EQ(hooksIntoOurChains(pair->client(), tool), 2) << tool << ": one filter's hooks";
    EXPECT_EQ(sockets(), 1) << "the new filter's in the killed one's place";
    // The killed one's output is gone with the restart: its clean-up in the
    // harness finds the new one's pins, so it goes after the new one.
    daemon.reset();
    killed.reset();
}

// Any user may make a user and mount namespace of their own and mount their
// own program over a packaged one: the kernel then reports the packaged path
// for it. Rules for that path, and the package's standing, are not its.
TEST_F(DaemonEndToEnd, AProgramMountedOverAPackagedPathIsNotTheFileAtThatPath) {
    const fs::path worn = "/usr/bin/curl";
    for (const char* needed : {"/usr/bin/curl", "/usr/bin/setpriv", "/usr/bin/unshare"})
        if (!fs::exists(needed)) GTEST_SKIP() << "Skipped: " << needed << " is not installed";
    std::vector<std::string> asAnyUser{"/usr/bin/setpriv",  "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "/usr/bin/unshare", "--user",        "--map-root-user", "--mount"};
    {
        auto probeArguments = asAnyUser;
        probeArguments.push_back("/bin/true");
        Child tried("", probeArguments, scratch.path / "userns.log");
        // Where users may make none, root's mount namespace (a container's,
        // a service's) wears the file the same way.
        const bool byAnyUser = tried.wait(10s).value_or(-1) == 0;
        if (!byAnyUser) asAnyUser = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
        tellForm(byAnyUser ? "a mount namespace of uid 65534's own" : "a mount namespace of root's");
    }
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    addRule(Verdict::allow, AppMatch::path(worn.string()), DestinationMatch::anything(), 7460);
    addRule(Verdict::allow, AppMatch::apple(), DestinationMatch::anything(), 7460);

    const auto log = scratch.path / "impostor.log";
    auto arguments = asAnyUser;
    arguments.insert(arguments.end(), {"/bin/sh", "-c",
                                       "mount --bind '" + probePath.string() + "' " + worn.string() + " && exec " +
                                           worn.string() + " tcp " + NamespacePair::serverAddress4 + " 7460"});
    Child impostor(pair->client().name(), arguments, log);
    // A shell, a mount and curl start before the question: seconds on a
    // loaded machine.
    const auto questions = daemon->questions().waitFor(1, 60s);
    ASSERT_EQ(questions.size(), 1u) << "no rule is the impostor's; " << impostor.output();
    const auto& asked = questions.front().flow.process;
    EXPECT_EQ(asked.path, worn.string() + " (not the file at this path)");
    EXPECT_EQ(asked.displayName(), "curl (not the file at this path)");
    EXPECT_EQ(asked.signingID, std::nullopt);
    EXPECT_FALSE(asked.isApple);
    daemon->questions().answer(7460, Verdict::deny);
    const auto done = finish(impostor);
    EXPECT_EQ(done.outcome, "refused") << done.output;
    const auto records = recordsFor(7460, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().flow.process, asked) << "the history says what the question said";
}

// Any user may run their own program through the dynamic loader
// (`/lib64/ld-linux-x86-64.so.2 ./program`): the process's executable is then
// the loader, a file of the distribution's libc6. Neither a rule for the
// loader's path nor "Programs from the distribution's packages" is that
// program's: in Ask mode, with nobody answering, each of its flows waits
// for its question and is denied at the time-out, and the question and the
// record name the file it loaded, marked as not verified.
TEST_F(DaemonEndToEnd, AUsersProgramRunThroughTheDynamicLoaderIsNotTheDistributions) {
    const std::string interpreter = commandOutput("readelf -l " + probePath.string() +
                                                 " 2>/dev/null | sed -n 's/.*interpreter: \\(.*\\)]$/\\1/p'");
    if (interpreter.empty() || !fs::exists(interpreter) || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "Skipped: no program interpreter found for the probe (readelf), or no setpriv";
    const fs::path loader = interpreter, loaderFile = fs::canonical(loader);
    // The user's own copy of the client, in a folder of theirs.
    ScratchDirectory home;
    ASSERT_EQ(::chmod(home.path.c_str(), 0755), 0);
    const fs::path own = home.path / "own-client";
    fs::copy_file(probePath, own);
    ASSERT_EQ(::chown(home.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);

    setMode(FilterMode::ask());
    setPolicy(1, Verdict::deny);
    for (std::int64_t port : {7477, 7478}) {
        addRule(Verdict::allow, AppMatch::path(loader.string()), DestinationMatch::anything(), port);
        addRule(Verdict::allow, AppMatch::path(loaderFile.string()), DestinationMatch::anything(), port);
        addRule(Verdict::allow, AppMatch::apple(), DestinationMatch::anything(), port);
    }
    struct Case {
        const char* transport;
        std::int64_t port;
    };
    const Case cases[] = {{"tcp", 7477}, {"udp", 7478}};
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        const auto log = scratch.path / ("loaded-" + std::to_string(c.port) + ".log");
        Child client(pair->client().name(),
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", loader.string(),
                      own.string(), c.transport, NamespacePair::serverAddress4, std::to_string(c.port), "--wait",
                      "20"},
                     log);
        const auto questions = daemon->questions().waitFor(++asked, 10s);
        ASSERT_EQ(questions.size(), asked) << "asked, not allowed at once; " << client.output();
        const auto& process = questions.back().flow.process;
        EXPECT_EQ(process.pid, client.pid());
        EXPECT_EQ(process.path, own.string() + " (loaded by the dynamic loader, not verified)");
        EXPECT_EQ(process.signingID, std::nullopt);
        EXPECT_FALSE(process.isApple);
        const auto done = finish(client);
        EXPECT_EQ(done.outcome, "refused") << done.output;
        const auto records = recordsFor(c.port, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().flow.process, process) << "the history says what the question said";
        EXPECT_EQ(records.front().verdict, Verdict::deny);
        EXPECT_EQ(records.front().reason, Reason::promptTimeout());
    }
}

// A program denied by its path reaches out through processes that are gone
// by the time the daemon looks at the flow: children that connect or send
// and exit, leaving the socket to their parent or grandparent, and a
// process that sends one datagram and ends. The daemon is stopped
// meanwhile, so it looks only after they are gone. The program is still
// known: from the file the kernel saw each process run, learnt through
// another process that runs it (the first cases), or from an earlier flow
// of that file (the last).
TEST_F(DaemonEndToEnd, ADeniedProgramIsKnownThroughProcessesGoneBeforeTheirFlowIsSeen) {
    setMode(FilterMode::blockList());
    const auto denied =
        addRule(Verdict::deny, AppMatch::path(probePath.string()), DestinationMatch::anything(), std::nullopt);
    struct Case {
        const char* what;
        const char* transport;
        std::int64_t port;
        const char* how;
        const char* seen;
    };
    const Case cases[] = {
        // First, while the daemon has seen no flow of the probe: found as
        // the file that a living process (the probe) runs.
        {"TCP from a grandchild left by its parent", "tcp", 7464, "--from-grandchild", "refused"},
        {"TCP from a child that connects and exits", "tcp", 7461, "--from-child", "refused"},
        {"UDP from a child that sends and exits", "udp", 7462, "--from-child", "refused"},
        {"UDP from a process that sends one datagram and ends", "udp", 7463, "--exit-after-send", "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->process().signal(SIGSTOP);
        auto client = startProbe({c.transport, NamespacePair::serverAddress4, std::to_string(c.port), c.how});
        const bool gone = std::string(c.how) != "--exit-after-send" ? client->waitForOutput("the child is gone", 10s)
                                                                   : client->wait(10s).has_value();
        daemon->process().signal(SIGCONT);
        ASSERT_TRUE(gone) << client->output();
        const auto result = finish(*client);
        EXPECT_EQ(result.outcome, c.seen) << result.output;
        const auto records = recordsFor(c.port, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().flow.process.path, probePath.string());
        EXPECT_EQ(records.front().verdict, Verdict::deny);
        EXPECT_EQ(records.front().reason, Reason::rule(denied.id, RuleOrigin::user));
    }
}

// Any user may make a user and network namespace of their own and give it
// this machine's addresses. There a program the rules allow reaches out on
// the very addresses and ports that the same user's denied program uses
// here at about the same time (here: while the daemon is stopped, so the
// denied program's first packet waits in the queue). The BPF program sees
// the sockets of every namespace, but only the flows here are the daemon's.
TEST_F(DaemonEndToEnd, AFlowInAnotherNetworkNamespaceLendsItsProgramToNoFlowHere) {
    for (const char* needed : {"/usr/bin/setpriv", "/usr/bin/unshare", "/usr/sbin/ip"})
        if (!fs::exists(needed)) GTEST_SKIP() << "Skipped: " << needed << " is not installed";
    std::vector<std::string> elsewhere{"/usr/bin/setpriv",  "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "/usr/bin/unshare", "--user",        "--map-root-user", "--net"};
    {
        auto arguments = elsewhere;
        arguments.push_back("/bin/true");
        Child tried("", arguments, scratch.path / "userns.log");
        // Where users may make none, root's namespaces (a container's, a
        // second run of a test) do the same.
        const bool byAnyUser = tried.wait(10s).value_or(-1) == 0;
        if (!byAnyUser) elsewhere = {"/usr/bin/unshare", "--net"};
        tellForm(byAnyUser ? "a network namespace of uid 65534's own" : "a network namespace of root's");
    }
    // A copy of the probe, which that user can run: the rules allow it.
    ScratchDirectory shared;
    fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const fs::path allowed = shared.path / "allowed-probe";
    fs::copy_file(probePath, allowed);
    setMode(FilterMode::blockList());
    const auto denied =
        addRule(Verdict::deny, AppMatch::path(probePath.string()), DestinationMatch::anything(), std::nullopt);
    addRule(Verdict::allow, AppMatch::path(allowed.string()), DestinationMatch::anything(), std::nullopt);
    struct Case {
        const char* what;
        const char* transport;
        std::int64_t port;
        const char* fromPort;
        std::vector<std::string> deniedHow;  // the denied program, here
        std::vector<std::string> allowedHow; // the allowed one, elsewhere
        const char* seen;
    };
    const Case cases[] = {
        // Found by the connection's addresses and ports as its SYN leaves.
        {"TCP", "tcp", 7465, "47465", {}, {}, "refused"},
        // Its socket closed, the datagram's sender is found by the
        // addresses and ports it sent from and to. The denied program is
        // gone by then: known from its earlier flow (the case above).
        {"UDP", "udp", 7466, "47466", {"--exit-after-send"}, {"--unconnected"}, "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto queued = queuedFlowPackets(pair->client());
        daemon->process().signal(SIGSTOP);
        std::vector<std::string> deniedArguments{c.transport, NamespacePair::serverAddress4, std::to_string(c.port),
                                                 "--from-port", c.fromPort};
        deniedArguments.insert(deniedArguments.end(), c.deniedHow.begin(), c.deniedHow.end());
        auto client = startProbe(deniedArguments);
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; ++i) {
            waiting = queuedFlowPackets(pair->client()) > queued &&
                      (c.deniedHow.empty() || !client->running());
            if (!waiting) std::this_thread::sleep_for(10ms);
        }
        // The client's address there, on no link: what is sent from it goes
        // nowhere, so the allowed program lives on, waiting for an answer.
        std::string command = "/usr/sbin/ip link set lo up && /usr/sbin/ip addr add " +
                              std::string(NamespacePair::clientAddress4) + "/24 dev lo && exec " + allowed.string() +
                              " " + c.transport + " " + NamespacePair::serverAddress4 + " " + std::to_string(c.port) +
                              " --from-port " + c.fromPort + " --wait 30";
        for (const auto& option : c.allowedHow) command += " " + option;
        auto arguments = elsewhere;
        arguments.insert(arguments.end(), {"/bin/sh", "-c", command});
        Child other("", arguments, scratch.path / (std::string("elsewhere-") + c.transport + ".log"));
        const bool reachedOut = other.waitForOutput("from port", 10s);
        daemon->process().signal(SIGCONT);
        ASSERT_TRUE(waiting) << client->output();
        ASSERT_TRUE(reachedOut) << other.output();
        const auto result = finish(*client);
        EXPECT_EQ(result.outcome, c.seen) << result.output;
        const auto records = recordsFor(c.port, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().flow.process.path, probePath.string());
        EXPECT_EQ(records.front().verdict, Verdict::deny);
        EXPECT_EQ(records.front().reason, Reason::rule(denied.id, RuleOrigin::user));
    }
}

// The test's probe under another path: another program, which the rules
// may treat otherwise.
fs::path copyOfProbe(const fs::path& probe, const fs::path& directory) {
    const fs::path copied = directory / "other-probe";
    fs::copy_file(probe, copied);
    return fs::canonical(copied);
}

// A program takes the addresses and ports another program used a moment
// before: same local port (free again, or shared with SO_REUSEADDR and
// SO_REUSEPORT), same server and port. One of the two may reach the server,
// a rule on its path denies the other. Each flow is decided for the program
// that made it and booked under its name: neither a verdict the daemon
// remembers for those addresses and ports nor the kernel's tracked
// connection, which outlives a UDP socket, carries over to the second. A
// socket's own datagrams after its flow's verdict still pass in the kernel.
// Every SYN is queued, also one the kernel sent again while a busy daemon
// had not yet answered the first: the SYNs are counted as they leave.
TEST_F(DaemonEndToEnd, AProgramOnAnotherProgramsAddressesAndPortsIsDecidedForItself) {
    setMode(FilterMode::blockList());
    const fs::path deniedPath = copyOfProbe(probePath, scratch.path);
    const auto denied =
        addRule(Verdict::deny, AppMatch::path(deniedPath.string()), DestinationMatch::anything(), std::nullopt);
    struct Case {
        const char* what;
        const char* transport;
        const char* server;
        std::int64_t port;
        bool allowedFirst;
        const char* answered; // what the allowed program sees
    };
    const Case cases[] = {
        {"TCP: the denied program after the allowed one", "tcp", NamespacePair::serverAddress4, 7470, true, "connected"},
        {"UDP: the denied program after the allowed one", "udp", NamespacePair::serverAddress4, 7471, true, "answered"},
        {"TCP: the allowed program after the denied one", "tcp", NamespacePair::serverAddress4, 7472, false,
         "connected"},
        {"UDP: the allowed program after the denied one", "udp", NamespacePair::serverAddress4, 7473, false, "answered"},
        {"UDP over IPv6: the denied program after the allowed one", "udp", NamespacePair::serverAddress6, 7475, true,
         "answered"},
    };
    // A rule of the test's own, ahead of the filter's, counts each case's
    // SYNs.
    for (const auto& c : cases) {
        if (c.transport != std::string("tcp")) continue;
        ASSERT_EQ(netfilter::testing::shell(pair->client().exec() + "iptables -t raw -A OUTPUT -p tcp --syn --dport " +
                                            std::to_string(c.port)),
                  0);
    }
    const auto synsSent = [&](std::int64_t port) -> std::int64_t {
        std::istringstream rules(commandOutput(pair->client().exec() + "iptables-save -c -t raw"));
        for (std::string line; std::getline(rules, line);)
            if (line.starts_with('[') && line.find("--dport " + std::to_string(port) + " ") != std::string::npos)
                return std::strtoll(line.c_str() + 1, nullptr, 10);
        return -1;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool tcp = c.transport == std::string("tcp");
        const std::string localPort = std::to_string(c.port + 33000);
        const auto run = [&](const fs::path& program) {
            const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
            Child child(pair->client().name(),
                        {program.string(), c.transport, c.server, std::to_string(c.port),
                         "--from-port", localPort, "--datagrams", "5", "--gap", "100000"},
                        log);
            return finish(child);
        };
        const auto queuedBefore = queuedFlowPackets(pair->client());
        const auto first = run(c.allowedFirst ? probePath : deniedPath);
        const auto second = run(c.allowedFirst ? deniedPath : probePath);
        const auto& allowed = c.allowedFirst ? first : second;
        const auto& refused = c.allowedFirst ? second : first;
        EXPECT_EQ(allowed.outcome, c.answered) << allowed.output;
        EXPECT_EQ(refused.outcome, "refused") << refused.output;
        const auto queued = queuedFlowPackets(pair->client()) - queuedBefore;
        if (tcp) {
            EXPECT_EQ(queued, synsSent(c.port)) << "each SYN of the two programs' connections, and nothing else";
            EXPECT_GE(queued, 2);
        } else {
            // The allowed program's next datagrams too, where they came
            // while the filing of its socket for the flow was still on its
            // way; never all five of them. Where the flow held the denied
            // program's verdict, the filing follows the verdict, and on a
            // loaded machine the answer and the next datagram may both come
            // first, each time: so each waits 0.1 s after the answer.
            EXPECT_GE(queued, 2) << "one packet of each program's flow";
            EXPECT_LE(queued, 4) << "the allowed program's later datagrams pass in the kernel";
        }
        const auto records = recordsFor(c.port, 2);
        EXPECT_EQ(records.size(), 2u) << "each program's flow is booked";
        for (const auto& record : records) {
            if (record.flow.process.path == deniedPath.string()) {
                EXPECT_EQ(record.flow.process.pid, refused.pid);
                EXPECT_EQ(record.verdict, Verdict::deny);
                EXPECT_EQ(record.reason, Reason::rule(denied.id, RuleOrigin::user));
            } else {
                EXPECT_EQ(record.flow.process.path, probePath.string());
                EXPECT_EQ(record.flow.process.pid, allowed.pid);
                EXPECT_EQ(record.verdict, Verdict::allow);
            }
        }
    }
}

// The same while the first program's connection waits for the user: it
// gives up and its socket goes, the denied program connects from the same
// port to the same server. Its connection does not join the one that waits
// (to pass when the user allows the first program): its rule refuses it.
TEST_F(DaemonEndToEnd, AProgramOnTheAddressesAndPortsOfAFlowThatWaitsIsDecidedForItself) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    const fs::path deniedPath = copyOfProbe(probePath, scratch.path);
    const auto denied =
        addRule(Verdict::deny, AppMatch::path(deniedPath.string()), DestinationMatch::anything(), std::nullopt);
    const std::vector<std::string> arguments{"tcp", NamespacePair::serverAddress4, "7474", "--from-port", "40474"};

    auto asked = arguments;
    asked.insert(asked.end(), {"--wait", "1"});
    auto first = startProbe(asked);
    const auto questions = daemon->questions().waitFor(1, 10s);
    ASSERT_EQ(questions.size(), 1u) << first->output();
    EXPECT_EQ(questions.front().flow.process.path, probePath.string());
    const auto gaveUp = finish(*first);
    ASSERT_EQ(gaveUp.outcome, "timed out") << gaveUp.output;

    const auto log = scratch.path / ("probe-" + std::to_string(probes++) + ".log");
    std::vector<std::string> other{deniedPath.string()};
    other.insert(other.end(), arguments.begin(), arguments.end());
    Child second(pair->client().name(), other, log);
    const auto refused = finish(second);
    EXPECT_EQ(refused.outcome, "refused") << refused.output;
    const auto records = recordsFor(7474, 1);
    ASSERT_EQ(records.size(), 1u) << "the denied program's connection is booked, the first still waits";
    EXPECT_EQ(records.front().flow.process.path, deniedPath.string());
    EXPECT_EQ(records.front().flow.process.pid, refused.pid);
    EXPECT_EQ(records.front().reason, Reason::rule(denied.id, RuleOrigin::user));
    daemon->questions().answer(7474, Verdict::allow);
    EXPECT_EQ(recordsFor(7474, 2).size(), 2u) << "the first program's answer is booked for it";
}

// A flow that waits for the user on the addresses and ports of another
// program's denied flow, whose socket goes on sending: the user's answer
// reaches the connection's mark as the flow's packet passes, and it holds
// for that flow's socket only. The denied program's next datagram is
// decided for it again, and none of it is let through on the allow.
TEST_F(DaemonEndToEnd, AnAnswerForAWaitingFlowHoldsForItsOwnSocketOnly) {
    setMode(FilterMode::ask());
    setPolicy(30, Verdict::deny);
    const fs::path deniedPath = copyOfProbe(probePath, scratch.path);
    addRule(Verdict::deny, AppMatch::path(deniedPath.string()), DestinationMatch::anything(), std::nullopt);
    constexpr std::uint16_t port = 7490;
    const std::vector<std::string> flow{"udp", NamespacePair::serverAddress4, std::to_string(port), "--from-port",
                                        "47490"};
    netfilter::testing::Fd far;
    {
        NetworkNamespace::Entered there(pair->server());
        far.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto any = netfilter::testing::socketAddress(AF_INET, "0.0.0.0", port);
        ASSERT_EQ(::bind(far.fd, reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    }
    // What reached the far side so far, by what it says.
    std::map<std::string, int> arrived;
    const auto read = [&] {
        char text[64];
        for (ssize_t size; (size = ::recv(far.fd, text, sizeof text, MSG_DONTWAIT)) >= 0;)
            ++arrived[std::string(text, static_cast<std::size_t>(size))];
    };
    const auto deniedRecords = [&] {
        std::size_t found = 0;
        for (const auto& record : daemon->call(daemon->client().history(1000)))
            found += record.flow.destination.port == port && record.flow.process.path == deniedPath.string() &&
                     record.verdict == Verdict::deny;
        return found;
    };

    // A datagram a millisecond until the test ends it.
    auto sending = flow;
    sending.insert(sending.begin(), deniedPath.string());
    sending.insert(sending.end(), {"--unconnected", "--send", "denied", "--burst", "1000000", "--wait", "1"});
    Child denied(pair->client().name(), sending, scratch.path / "denied.log");
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         deniedRecords() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(deniedRecords(), 1u) << denied.output();

    // Unconnected too. The rules refuse each of the denied program's
    // datagrams at once, and the kernel hands the refusal (an ICMP error)
    // to the socket its addresses and ports lead to, which is a connected
    // socket on them where there is one: such a socket would take the
    // denied program's refusals for its own, fail its very send with
    // "connection refused" if one came between its connect and its send,
    // and end at the next one.
    auto waiting = flow;
    waiting.insert(waiting.end(), {"--unconnected", "--send", "asked", "--wait", "60"});
    auto asked = startProbe(waiting);
    const auto questions = daemon->questions().waitFor(1, 30s);
    ASSERT_EQ(questions.size(), 1u) << asked->output();
    EXPECT_EQ(questions.front().flow.process.pid, asked->pid());
    daemon->questions().answer(port, Verdict::allow);

    // Until the denied program's flow is decided again, or its datagrams
    // pass.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end && arrived["denied"] == 0 && deniedRecords() < 2;)
        if (netfilter::testing::waitFor(far.fd, POLLIN, 100)) read();
    EXPECT_TRUE(denied.running()) << "it sent all along; " << denied.output();
    denied.signal(SIGKILL);
    denied.wait(10s);
    read();
    EXPECT_EQ(arrived["asked"], 1) << "the allowed flow's datagram";
    EXPECT_EQ(arrived["denied"], 0) << "of the denied program's datagrams";
    EXPECT_GE(deniedRecords(), 2u) << "its next datagram is decided for it again";
}

// A far side of the test's own beside the shared one, on ports no other
// test here names.
std::unique_ptr<Child> serverOn(const NamespacePair& pair, const fs::path& log, std::vector<int> ports) {
    std::vector<std::string> arguments{serverExecutable().string()};
    for (int port : ports) arguments.insert(arguments.end(), {"--port", std::to_string(port)});
    auto server = std::make_unique<Child>(pair.server().name(), arguments, log);
    if (!server->waitForOutput("ready", 10s)) return nullptr;
    return server;
}

// An update renames the new file over a program that is still running (as
// dpkg does), or removes it: the process runs a file that is no longer at
// its path, so it is not that path's program, and yet the path's denial
// holds for it, whether the daemon knew the file from an earlier flow or
// not. Block List lets through whatever no rule denies.
TEST_F(DaemonEndToEnd, AProgramWhoseFileWasReplacedOrRemovedWhileItRanStillMeetsItsPathsDenial) {
    const auto far = serverOn(*pair, scratch.path / "far.log", {7601, 7602, 7603, 7604});
    ASSERT_TRUE(far);
    setMode(FilterMode::blockList());
    struct Case {
        const char* what;
        std::int64_t port;
        bool seenBefore; // a flow of the file at its path came first
        bool removed;    // else a new file renamed over it
    };
    const Case cases[] = {
        {"renamed over, known from an earlier flow", 7601, true, false},
        {"renamed over, never seen at its path", 7602, false, false},
        {"removed, known from an earlier flow", 7603, true, true},
        {"removed, never seen at its path", 7604, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory directory;
        const fs::path program = directory.path / "tool";
        fs::copy_file(probePath, program);
        const auto denied =
            addRule(Verdict::deny, AppMatch::path(program.string()), DestinationMatch::anything(), c.port);
        const std::vector<std::string> reach{"tcp", NamespacePair::serverAddress4, std::to_string(c.port)};
        const auto run = [&](std::vector<std::string> extra) {
            std::vector<std::string> arguments{program.string()};
            arguments.insert(arguments.end(), reach.begin(), reach.end());
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            return std::make_unique<Child>(pair->client().name(), arguments,
                                           scratch.path / ("probe-" + std::to_string(probes++) + ".log"));
        };
        std::size_t expected = 0;
        if (c.seenBefore) {
            const auto before = finish(*run({}));
            EXPECT_EQ(before.outcome, "refused") << before.output;
            ++expected;
        }
        const fs::path go = directory.path / "go";
        auto running = run({"--after", go.string()});
        ASSERT_TRUE(running->waitForOutput("waiting", 10s)) << running->output();
        if (c.removed) {
            fs::remove(program);
        } else {
            fs::copy_file(probePath, directory.path / "tool.new");
            fs::rename(directory.path / "tool.new", program);
        }
        std::ofstream(go).put('\n');
        const auto after = finish(*running);
        EXPECT_EQ(after.outcome, "refused") << after.output;
        const auto records = recordsFor(c.port, ++expected);
        ASSERT_EQ(records.size(), expected);
        const auto last = std::find_if(records.begin(), records.end(),
                                       [&](const ConnectionRecord& record) { return record.flow.process.pid == after.pid; });
        ASSERT_NE(last, records.end());
        EXPECT_EQ(last->flow.process.path, program.string() + " (not the file at this path)");
        EXPECT_EQ(last->verdict, Verdict::deny);
        EXPECT_EQ(last->reason, Reason::rule(denied.id, RuleOrigin::user));
    }
}

// An ordinary user denied by the path of their own program renames another
// file over it right after each connection leaves: every one of them is
// still refused and booked as denied.
TEST_F(DaemonEndToEnd, AUserRenamingOverTheirDeniedProgramAsItConnectsIsStillDenied) {
    const auto far = serverOn(*pair, scratch.path / "far.log", {7605});
    ASSERT_TRUE(far);
    ScratchDirectory shared;
    fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = shared.path / "home";
    fs::create_directory(home);
    const fs::path program = home / "tool", spare = home / "spare";
    fs::copy_file(probePath, program);
    fs::copy_file(probePath, spare);
    for (const auto& path : {home, program, spare}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    setMode(FilterMode::blockList());
    const auto denied = addRule(Verdict::deny, AppMatch::path(program.string()), DestinationMatch::anything(), 7605);

    constexpr int attempts = 8;
    const std::string script = "i=0; while [ $i -lt " + std::to_string(attempts) + " ]; do " + program.string() +
                               " tcp " + NamespacePair::serverAddress4 + " 7605 & cp " + spare.string() + " " +
                               (home / "next").string() + " && mv -f " + (home / "next").string() + " " +
                               program.string() + "; wait $!; i=$((i+1)); done";
    Child user(pair->client().name(),
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script},
               scratch.path / "user.log");
    ASSERT_TRUE(user.wait(60s).has_value()) << user.output();
    std::istringstream lines(user.output());
    int refused = 0, through = 0;
    for (std::string line; std::getline(lines, line);) {
        refused += line.ends_with("refused");
        through += line.ends_with("connected");
    }
    EXPECT_EQ(through, 0) << user.output();
    EXPECT_EQ(refused, attempts) << user.output();
    const auto records = recordsFor(7605, attempts);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(attempts));
    for (const auto& record : records) {
        EXPECT_EQ(record.verdict, Verdict::deny) << record.flow.process.path;
        EXPECT_EQ(record.reason, Reason::rule(denied.id, RuleOrigin::user)) << record.flow.process.path;
    }
}

// Packets a rule of the server side's INPUT chain has counted, the rule
// named by its port (`tool`: iptables or ip6tables).
std::int64_t countedOnServer(const NamespacePair& pair, const std::string& tool, std::int64_t port) {
    std::istringstream rules(commandOutput(pair.server().exec() + tool + "-save -c -t filter"));
    // "[packets:bytes] -A INPUT ...".
    for (std::string line; std::getline(rules, line);)
        if (line.starts_with('[') && line.find("-A INPUT") != std::string::npos &&
            line.find("--dport " + std::to_string(port) + " ") != std::string::npos)
            return std::strtoll(line.c_str() + 1, nullptr, 10);
    return -1;
}

// An allowed program connects from a port of its choice to a server that
// drops its first SYN (a hostile server, or a slow one) and gives up. The
// kernel keeps the unanswered connection, with its verdict, for two
// minutes, and a later SYN on the same addresses and ports joins it. Another
// user's program takes the port and connects to the same server: its
// connection is decided for it, and refused in Block Everything. The
// allowed program's own retransmitted SYN still passes on its verdict and is
// booked once (the first case of each family).
TEST_F(DaemonEndToEnd, ANewSocketDoesNotRideAnUnansweredSynsVerdict) {
    ScratchDirectory shared;
    const auto [otherPath, allowed] = allowOnlyTheProbe(shared);

    struct Case {
        const char* what;
        const char* tool;
        const char* server;
        std::int64_t port;
        bool otherUser; // else the allowed program waits for its own retransmission
    };
    const Case cases[] = {
        {"IPv4: the allowed program's retransmitted SYN", "iptables", NamespacePair::serverAddress4, 7476, false},
        {"IPv4: another user's program on the same addresses and ports", "iptables", NamespacePair::serverAddress4,
         7477, true},
        {"IPv6: the allowed program's retransmitted SYN", "ip6tables", NamespacePair::serverAddress6, 7478, false},
        {"IPv6: another user's program on the same addresses and ports", "ip6tables", NamespacePair::serverAddress6,
         7479, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string port = std::to_string(c.port), localPort = std::to_string(c.port + 33000);
        const std::string drop = std::string(c.tool) + " -I INPUT -p tcp --syn --dport " + port + " -j DROP";
        const std::string undrop = std::string(c.tool) + " -D INPUT -p tcp --syn --dport " + port + " -j DROP";
        ASSERT_EQ(std::system((pair->server().exec() + drop).c_str()), 0);
        const auto firstDropped = [&] {
            for (int i = 0; i < 500; ++i) {
                if (countedOnServer(*pair, c.tool, c.port) > 0) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        if (!c.otherUser) {
            // Its first SYN is lost; the kernel sends it again a second later.
            auto client = startProbe({"tcp", c.server, port, "--from-port", localPort, "--wait", "20"});
            const bool dropped = firstDropped();
            ASSERT_EQ(std::system((pair->server().exec() + undrop).c_str()), 0);
            ASSERT_TRUE(dropped);
            const auto result = finish(*client, 30s);
            EXPECT_EQ(result.outcome, "connected") << result.output;
            bookedOnce(c.port, result);
            continue;
        }
        // Gives up before its SYN is sent again.
        const auto first = probe({"tcp", c.server, port, "--from-port", localPort, "--wait", "0.5"});
        ASSERT_TRUE(firstDropped());
        ASSERT_EQ(std::system((pair->server().exec() + undrop).c_str()), 0);
        EXPECT_EQ(first.outcome, "timed out") << first.output;
        Child other(pair->client().name(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", otherPath.string(), "tcp",
                     c.server, port, "--from-port", localPort},
                    scratch.path / ("other-" + port + ".log"));
        const auto second = finish(other);
        EXPECT_EQ(second.outcome, "refused") << second.output;
        const auto records = recordsFor(c.port, 2);
        EXPECT_EQ(records.size(), 2u) << "each program's connection is booked";
        for (const auto& record : records) {
            if (record.flow.process.path == otherPath.string()) {
                EXPECT_EQ(record.flow.process.pid, second.pid);
                EXPECT_EQ(record.verdict, Verdict::deny);
                EXPECT_EQ(record.reason, Reason::mode(FilterMode::Kind::blockEverything));
            } else {
                EXPECT_EQ(record.flow.process.path, probePath.string());
                EXPECT_EQ(record.flow.process.pid, first.pid);
                EXPECT_EQ(record.verdict, Verdict::allow);
                EXPECT_EQ(record.reason, Reason::rule(allowed.id, RuleOrigin::managed));
            }
        }
    }
}

// A program that may not connect asks for a connection from a port of its
// choice and closes its socket at once; before the filter reads that SYN,
// another program of the same user, allowed anywhere, takes the same port
// and connects to the same server. The filter reads both SYNs once the
// second socket holds the addresses and ports (it is held meanwhile): the
// first is still its own program's, refused and booked as its own, and
// the allowed program's connection is decided for it, not let through on
// a verdict given to the other's SYN in its name.
TEST_F(DaemonEndToEnd, AClosedSocketsQueuedSynIsDecidedForItsOwnProgram) {
    ScratchDirectory shared;
    const fs::path otherPath = allowOnlyTheProbe(shared).first;

    // Packets the kernel holds for the daemon, over its queues.
    const auto waiting = [&] {
        std::istringstream queues(commandOutput(pair->client().exec() + "cat /proc/net/netfilter/nfnetlink_queue"));
        long total = 0;
        for (std::string line; std::getline(queues, line);) {
            std::istringstream fields(line);
            long number = 0, peer = 0, held = 0;
            if (fields >> number >> peer >> held) total += held;
        }
        return total;
    };
    const std::pair<const char*, std::int64_t> cases[] = {{NamespacePair::serverAddress4, 7481},
                                                          {NamespacePair::serverAddress6, 7482}};
    for (const auto& [server, serverPort] : cases) {
        SCOPED_TRACE(server);
        const std::string port = std::to_string(serverPort), localPort = std::to_string(serverPort + 33000);
        const auto as = [&](const fs::path& program, const std::string& wait) {
            return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            program.string(), "tcp", server, port, "--from-port", localPort,
                                            "--wait", wait};
        };
        ASSERT_TRUE(holdDaemon());
        Child refused(pair->client().name(), as(otherPath, "0.3"), scratch.path / ("refused-" + port + ".log"));
        const auto gone = refused.wait(10s);
        Child taker(pair->client().name(), as(probePath, "20"), scratch.path / ("taker-" + port + ".log"));
        bool bothHeld = false;
        for (int i = 0; i < 200 && !bothHeld; ++i) {
            bothHeld = waiting() >= 2;
            if (!bothHeld) std::this_thread::sleep_for(10ms);
        }
        daemon->process().signal(SIGCONT);
        ASSERT_TRUE(gone.has_value()) << refused.output();
        ASSERT_TRUE(bothHeld) << "both SYNs waited for the daemon";
        const auto first = finish(refused), second = finish(taker, 30s);
        EXPECT_EQ(first.outcome, "timed out") << first.output;
        EXPECT_EQ(second.outcome, "connected") << second.output;
        const auto records = recordsFor(serverPort, 2);
        ASSERT_EQ(records.size(), 2u) << "each program's SYN is booked as its own";
        for (const auto& record : records) {
            // The refused program has ended by the time its SYN is read.
            if (record.flow.process.pid == first.pid) {
                EXPECT_EQ(record.verdict, Verdict::deny);
                EXPECT_EQ(record.reason, Reason::mode(FilterMode::Kind::blockEverything));
            } else {
                EXPECT_EQ(record.flow.process.path, probePath.string());
                EXPECT_EQ(record.flow.process.pid, second.pid);
                EXPECT_EQ(record.verdict, Verdict::allow);
            }
        }
    }
}

// A verdict reused for its own socket's packets holds only under the rules
// it was given under. A program's first SYN is allowed and lost on the way
// (the server drops it); its allow rule is removed while the kernel waits to
// send the SYN again. That retransmission, of the very socket the verdict
// was given for, is decided anew under the rules now in force: refused, and
// booked a second time.
TEST_F(DaemonEndToEnd, ASocketsRetransmittedSynIsDecidedAgainAfterAChange) {
    setMode(FilterMode::blockList());
    struct Case {
        const char* what;
        const char* tool;
        const char* server;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"IPv4", "iptables", NamespacePair::serverAddress4, 7720},
        {"IPv6", "ip6tables", NamespacePair::serverAddress6, 7721},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int family = c.tool == std::string("iptables") ? AF_INET : AF_INET6;
        netfilter::testing::Fd listener = pair->serve(family, SOCK_STREAM, c.port);
        const auto denied = addRule(Verdict::deny, AppMatch::any(), DestinationMatch::anything(), c.port);
        const auto allowed = addRule(Verdict::allow, AppMatch::path(probePath.string()), DestinationMatch::anything(),
                                     c.port);
        const std::string port = std::to_string(c.port);
        const std::string drop = std::string(c.tool) + " -I INPUT -p tcp --syn --dport " + port + " -j DROP";
        const std::string undrop = std::string(c.tool) + " -D INPUT -p tcp --syn --dport " + port + " -j DROP";
        ASSERT_EQ(std::system((pair->server().exec() + drop).c_str()), 0);
        auto client = startProbe({"tcp", c.server, port, "--wait", "20"});
        bool dropped = false;
        for (int i = 0; i < 500 && !dropped; ++i) {
            dropped = countedOnServer(*pair, c.tool, c.port) > 0;
            if (!dropped) std::this_thread::sleep_for(10ms);
        }
        // The kernel sends the SYN again a second after the first.
        ASSERT_TRUE(daemon->call(daemon->client().removeRule(allowed.id)).done);
        ASSERT_EQ(std::system((pair->server().exec() + undrop).c_str()), 0);
        ASSERT_TRUE(dropped);
        const auto result = finish(*client, 30s);
        EXPECT_EQ(result.outcome, "refused") << result.output;

        const auto records = recordsFor(c.port, 2);
        ASSERT_EQ(records.size(), 2u) << "the first SYN's verdict and the retransmission's";
        for (const auto& record : records) EXPECT_EQ(record.flow.process.pid, result.pid);
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const ConnectionRecord& record) {
                                    return record.verdict == Verdict::deny &&
                                           record.reason == Reason::rule(denied.id, RuleOrigin::user);
                                }),
                  1);
    }
}

// A verdict is the socket's it was given for, under the rules it was given
// under. One process connects again and again from the same port to the
// same server, each time with a new socket: each connection is decided and
// booked. Its allow rule removed, its next connection, a moment later, is
// refused by the rule that is left, and booked.
TEST_F(DaemonEndToEnd, EachNewConnectionIsDecidedUnderTheRulesInForceAndBooked) {
    setMode(FilterMode::blockList());
    const std::string self = fs::canonical("/proc/self/exe").string();
    const auto denied = addRule(Verdict::deny, AppMatch::any(), DestinationMatch::anything(), 7480);
    const auto allowed = addRule(Verdict::allow, AppMatch::path(self), DestinationMatch::anything(), 7480);
    const auto connectFrom = [&](std::uint16_t from) {
        NetworkNamespace::Entered inside(pair->client());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Ends with a reset, so the next socket may take the port at once.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        const auto local = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4, from);
        const auto remote = netfilter::testing::socketAddress(AF_INET, NamespacePair::serverAddress4, 7480);
        int error = 0;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(sockaddr_in)) != 0)
            error = errno;
        ::close(fd);
        return error;
    };
    constexpr std::size_t connections = 10;
    for (std::size_t i = 0; i < connections; ++i) EXPECT_EQ(connectFrom(47480), 0) << "connection " << i;
    const auto removing = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon->call(daemon->client().removeRule(allowed.id)).done);
    EXPECT_EQ(connectFrom(47480), ECONNREFUSED)
        << "after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - removing).count() << " s";

    const auto records = recordsFor(7480, connections + 1);
    EXPECT_EQ(records.size(), connections + 1) << "one record for each connection";
    const auto refused = std::count_if(records.begin(), records.end(), [&](const ConnectionRecord& record) {
        return record.verdict == Verdict::deny && record.reason == Reason::rule(denied.id, RuleOrigin::user) &&
               record.flow.process.path == self;
    });
    EXPECT_EQ(refused, 1);
}

// Where the daemon may neither use the machine's BPF file system (none is
// mounted at /sys/fs/bpf) nor mount one of its own (no CAP_SYS_ADMIN, as
// under its unit), the firewall's match of a UDP datagram's socket cannot
// be put in place: the status says so and why, for `info` to show. A daemon that
// pinned it says nothing of the kind.
TEST_F(DaemonEndToEnd, TheStatusSaysWhenTheUdpSocketMatchCannotBePinned) {
    for (const char* needed : {"/usr/bin/setpriv", "/usr/bin/unshare", "/sys/fs/bpf"})
        if (!fs::exists(needed)) GTEST_SKIP() << "Skipped: " << needed << " is not there";
    const std::string said = "A UDP connection's verdict also holds for other programs' sockets";
    const auto warning = [&]() -> std::string {
        for (const auto& warning : daemon->call(daemon->client().status()).warnings)
            if (warning.starts_with(said)) return warning;
        return {};
    };
    EXPECT_EQ(warning(), "") << "pinned: " << daemon->process().output();

    daemon.reset();
    std::string whyNot;
    daemon = Daemon::start(*pair, scratch.path / "unpinned", whyNot, {}, std::chrono::seconds(20),
                           {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs none /sys/fs/bpf || exit 125; "
                            "exec /usr/bin/setpriv --bounding-set=-sys_admin -- \"$@\"",
                            "sh"});
    ASSERT_TRUE(daemon) << whyNot;
    // It names the cause: the administrator may mount the file system, or
    // give the filter what mounting one takes.
    const auto unpinned = warning();
    EXPECT_NE(unpinned.find("/sys/fs/bpf holds no BPF file system"), std::string::npos) << unpinned;
    EXPECT_NE(unpinned.find("needs CAP_SYS_ADMIN"), std::string::npos) << unpinned;
}

// The DNS slots a daemon before gave live on in its conversations' marks. A
// starting daemon takes back every one before it says it is ready,
// whichever slot, of either family, more than the kernel lists at once,
// and leaves the rest of each mark, and every connection without a slot,
// as it was.
TEST_F(DaemonEndToEnd, AStartTakesBackEverySlotADaemonBeforeGave) {
    daemon.reset();
    constexpr int slotted = 5000, plain = 100;
    constexpr std::uint32_t kept = 0x000000ab, plainMark = 0x100000cd;
    {
        netfilter::testing::NetworkNamespace::Entered inside(pair->client());
        netfilter::ConnectionMarks marks;
        for (int i = 0; i < slotted + plain; ++i) {
            netfilter::FlowTuple flow;
            flow.family = i % 2 ? AF_INET6 : AF_INET;
            flow.protocol = IPPROTO_UDP;
            ::inet_pton(flow.family, flow.family == AF_INET ? NamespacePair::clientAddress4 : NamespacePair::clientAddress6,
                        flow.local.data());
            ::inet_pton(flow.family, flow.family == AF_INET ? NamespacePair::serverAddress4 : NamespacePair::serverAddress6,
                        flow.remote.data());
            flow.localPort = static_cast<std::uint16_t>(20000 + i);
            flow.remotePort = 53;
            const std::uint32_t slot = netfilter::Mark::connectionSlot(i % netfilter::Mark::dnsSlots + 1);
            ASSERT_TRUE(marks.remember(flow, i < slotted ? netfilter::Mark::connectionAllow | slot | kept : plainMark,
                                       0xffffffff, 600));
        }
    }
    std::string whyNot;
    daemon = Daemon::start(*pair, scratch.path / "again", whyNot);
    ASSERT_TRUE(daemon) << whyNot;
    std::map<std::uint32_t, int> marks;
    {
        netfilter::testing::NetworkNamespace::Entered inside(pair->client());
        std::ifstream table("/proc/thread-self/net/nf_conntrack");
        ASSERT_TRUE(table) << "the kernel lists its connections";
        for (std::string line; std::getline(table, line);) {
            const auto at = line.find(" mark=");
            if (at != std::string::npos) ++marks[static_cast<std::uint32_t>(std::stoul(line.substr(at + 6)))];
        }
    }
    int stillSlotted = 0;
    for (const auto& [mark, count] : marks) stillSlotted += (mark & netfilter::Mark::dnsSlotMask) ? count : 0;
    EXPECT_EQ(stillSlotted, 0) << "connections with a slot once the daemon was ready";
    EXPECT_EQ(marks[netfilter::Mark::connectionAllow | kept], slotted) << "their marks' other bits kept";
    EXPECT_EQ(marks[plainMark], plain) << "connections without a slot left alone";
}

} // namespace

