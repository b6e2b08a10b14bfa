/*
 * Checks makeFlow, which turns a NewFlow from a flow source into a Flow using a ProcessInspector
 * backed by a PackageIndex built from the dpkg-info fixture. The destination comes from the
 * looked-up name and the remote endpoint, and the transport comes from the protocol number. The
 * process comes from the audit token or the declared process, and the date is the one the caller
 * passes.
 */
#include "Filter/MakeFlow.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tervanquil {
namespace {

// TERVANQUIL_TEST_FIXTURES is a macro that gives the fixtures directory.
const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";

TEST(MakeFlow, BuildsTheDestinationFromTheRemoteEndAndTheLookedUpName) {
    using Kind = FlowEndpoint::Kind;
    struct Case {
        std::optional<std::string> name;
        std::optional<FlowEndpoint> remote;
        int protocol;
        Destination expected;
        Transport transport;
    };
    // Names are lowercased and lose a trailing dot, and an address keeps its text but is
    // lowercased and loses its scope, so FE80::1%eth0 becomes fe80::1.
    const Case cases[] = {
        // A name endpoint: the looked-up name wins, there is no address.
        {"Api.Example.COM.", FlowEndpoint{Kind::name, "other.example", 443}, 6, Destination("api.example.com", std::nullopt, 443), Transport::tcp()},
        {std::nullopt, FlowEndpoint{Kind::name, "Other.Example.", 80}, 6, Destination("other.example", std::nullopt, 80), Transport::tcp()},
        // An address endpoint keeps its address, without an IPv6 scope.
        {"example.com", FlowEndpoint{Kind::address, "93.184.216.34", 443}, 17, Destination("example.com", "93.184.216.34", 443), Transport::udp()},
        {std::nullopt, FlowEndpoint{Kind::address, "FE80::1%eth0", 53}, 17, Destination(std::nullopt, "fe80::1", 53), Transport::udp()},
        // No remote end: only the name, if any.
        {"icmp.example", std::nullopt, 1, Destination("icmp.example", std::nullopt, std::nullopt), Transport::other(1)},
        {std::nullopt, std::nullopt, 132, Destination(), Transport::other(132)},
        // Port 0 is no port.
        {std::nullopt, FlowEndpoint{Kind::address, "10.0.0.1", 0}, 1, Destination(std::nullopt, "10.0.0.1", std::nullopt), Transport::other(1)},
    };
    // The index is built with no path pairs, unlike the next test, which passes /usr/bin with
    // /bin.
    ProcessInspector inspector(std::make_shared<PackageIndex>(PackageIndex::build(fixture, {})));
    const Date now = currentDate();
    for (const auto& c : cases) {
        NewFlow source;
        source.remoteHostName = c.name;
        source.remote = c.remote;
        source.protocol = c.protocol;
        Flow flow = makeFlow(source, inspector, now);
        EXPECT_EQ(flow.destination, c.expected) << c.name.value_or("-") << " " << (c.remote ? c.remote->host : "-");
        EXPECT_EQ(flow.transport, c.transport);
        // The date is exactly the one passed in, not read afresh inside makeFlow.
        EXPECT_EQ(flow.date, now);
    }
}

TEST(MakeFlow, TakesTheProcessFromTheTokenOrTheFlowFile) {
    ProcessInspector inspector(std::make_shared<PackageIndex>(PackageIndex::build(fixture, {{"/usr/bin", "/bin"}})));
    const Date now = currentDate();

    NewFlow unattributed;
    // With neither a token nor a declared process, the process falls back to pid 0 with the path
    // "unknown".
    Flow unknown = makeFlow(unattributed, inspector, now);
    EXPECT_EQ(unknown.process.pid, 0);
    EXPECT_EQ(unknown.process.path, "unknown");

    NewFlow own;
    own.id = UUID::random();
    // A token for this test's own process must resolve to its real executable, the target of
    // /proc/self/exe.
    own.token = AuditToken::of(getpid());
    Flow mine = makeFlow(own, inspector, now);
    EXPECT_EQ(mine.process.pid, getpid());
    EXPECT_EQ(mine.process.path, std::filesystem::read_symlink("/proc/self/exe").string());

    NewFlow simulated;
    // A declared pid is used as given, and its canonical path is looked up in the fixture index,
    // which here yields "coreutils" as the signing ID.
    simulated.declaredProcess = DeclaredProcess{4242, std::filesystem::canonical("/bin/sleep").string()};
    Flow declared = makeFlow(simulated, inspector, now);
    EXPECT_EQ(declared.process.pid, 4242);
    EXPECT_EQ(declared.process.signingID, "coreutils");

    // One identifier per flow: the source's, which resume() and a capture use.
    EXPECT_EQ(mine.id, own.id);
}

} // namespace
} // namespace tervanquil
