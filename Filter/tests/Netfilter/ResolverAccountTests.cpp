/*
 * Tests that stubResolvers keeps only loopback nameservers from resolv.conf text, each once and in
 * file order, and that ResolverAccount tells whether a uid owns a UDP socket on port 53 of an
 * address the current resolv.conf names. The second test runs in a fresh network namespace so only
 * its own sockets exist, and it rewrites the file between checks so each answer must follow both
 * sockets and file.
 */
#include "Filter/Netfilter/ResolverAccount.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>

#include <fstream>
#include <string>
#include <vector>

#include "NamespaceFixture.hpp"

using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

namespace {

// Stubs carry the nameserver address in their local field; the buffer fits either family's text.
std::string addressOf(const FlowTuple& stub) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(stub.family, stub.local.data(), text, sizeof text);
    return text;
}

// A UDP socket of `uid` (its owner, as the kernel tells it) listening on
// port 53 of `address`.
Fd listenerOf(std::uint32_t uid, int family, const char* address) {
    // The file-system uid is this thread's alone and makes the socket's owner.
    ::setfsuid(uid);
    Fd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    const auto bound = socketAddress(family, address, 53);
    // The length passed must match the family, since bind checks it against the address type.
    EXPECT_EQ(::bind(socket.fd, reinterpret_cast<const sockaddr*>(&bound),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0)
        << address;
    return socket;
}

} // namespace

TEST(ResolverAccount, OnlyLoopbackNameserversAreThisMachinesResolver) {
    const auto stubs = stubResolvers("# systemd-resolved\n"
                                     "nameserver 127.0.0.53\n"
                                     "options edns0 trust-ad\n"
                                     "nameserver 10.255.255.53\n"
                                     "  nameserver ::1 ; comment\n"
                                     "nameserver fe80::1%eth0\n"
                                     "nameserver 127.0.0.53\n"
                                     "search nameserver\n"
                                     "nameserver\n");
    std::vector<std::string> found;
    for (const auto& stub : stubs) found.push_back(addressOf(stub));
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.53", "::1"}));
}

TEST(ResolverAccount, IsTheAccountListeningWhereResolvConfSendsLookupsNow) {
    std::string whyNot;
    auto space = NetworkNamespace::create(whyNot);
    // Without a namespace the test cannot own port 53 apart from the host, so it skips with the
    // reason.
    if (!space) GTEST_SKIP() << "Skipped: " << whyNot;
    NetworkNamespace::Entered inside(*space);
    ScratchDirectory scratch;
    const auto conf = scratch.path / "resolv.conf";
    const auto write = [&](const std::string& text) {
        // Renamed into place as tools do, so the file is seen to change.
        std::ofstream(scratch.path / "new") << text;
        std::filesystem::rename(scratch.path / "new", conf);
    };
    write("nameserver 127.0.0.53\nnameserver 10.0.0.1\n");
    ResolverAccount resolver(conf);
    EXPECT_FALSE(resolver.runsResolver(0)) << "nobody listens yet";
    {
        const auto stub = listenerOf(991, AF_INET, "127.0.0.53");
        const auto elsewhere = listenerOf(33, AF_INET, "127.0.0.1");
        EXPECT_TRUE(resolver.runsResolver(991));
        EXPECT_FALSE(resolver.runsResolver(33)) << "a listener resolv.conf does not name";
        EXPECT_FALSE(resolver.runsResolver(0));
    }
    // Both sockets closed when the block ended.
    EXPECT_FALSE(resolver.runsResolver(991)) << "the resolver stopped";
    const auto replaced = listenerOf(992, AF_INET, "127.0.0.53");
    EXPECT_TRUE(resolver.runsResolver(992));
    EXPECT_FALSE(resolver.runsResolver(991));
    write("nameserver ::1\n");
    EXPECT_FALSE(resolver.runsResolver(992)) << "resolv.conf names another resolver now";
    const auto v6 = listenerOf(993, AF_INET6, "::1");
    EXPECT_TRUE(resolver.runsResolver(993));
}
