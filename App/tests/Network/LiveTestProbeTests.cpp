// The live destination test against ports the test opens on loopback, and,
// as root, at port 443 in a network namespace of its own, where a name
// under .invalid cannot be asked of any resolver outside this computer.

#include <map>

#include <gtest/gtest.h>

#include "NetworkTestSupport.hpp"
#include "TempDir.hpp"
#include "TervanquilApp/Network/LiveTestProbe.hpp"
#include "TestTLS.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using Step = LiveTest::Step;
using Outcome = LiveTest::Step::Outcome;

// Steps without their times, which no test can pin.
std::vector<Step> untimed(std::vector<Step> steps) {
    for (auto& step : steps) step.milliseconds.reset();
    return steps;
}

LiveTestProbe::Options answering(std::map<std::string, std::vector<std::string>> answers) {
    LiveTestProbe::Options options;
    options.resolve = [answers = std::move(answers)](const std::string& host, double) {
        const auto found = answers.find(host);
        return found == answers.end() ? std::vector<std::string>{} : found->second;
    };
    return options;
}

TEST(LiveTestProbeDNS, AddressesAreListedOnceAndCutAfterThree) {
    RefusingPort port; // the connection step is not what this looks at
    const auto options = answering({
        {"three", {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {"four", {"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"}},
    });
    const std::pair<std::string, std::string> cases[] = {
        {"three", "127.0.0.1, 127.0.0.2, 127.0.0.3"},
        {"four", "127.0.0.1, 127.0.0.2, 127.0.0.3 \u2026"},
    };
    for (const auto& [host, detail] : cases) {
        const auto test = LiveTestProbe::run(host, port.port, 1.0, options);
        ASSERT_EQ(test.steps.size(), 2u) << host;
        EXPECT_EQ(test.steps[0].outcome, Outcome::ok) << host;
        EXPECT_EQ(test.steps[0].detail, detail);
        EXPECT_TRUE(test.steps[0].milliseconds.has_value());
    }
}

TEST(LiveTestProbeSteps, ANameThatDoesNotResolveSkipsTheRest) {
    const auto options = answering({});
    const auto test = LiveTestProbe::run("nothing.invalid", 443, 1.0, options);
    EXPECT_EQ(test.host, "nothing.invalid");
    EXPECT_EQ(test.port, 443);
    EXPECT_EQ(untimed(test.steps), (std::vector<Step>{
                                       {"DNS", Outcome::failed, "no answer for nothing.invalid", std::nullopt},
                                       {"Connection", Outcome::skipped, "not tried", std::nullopt},
                                       {"TLS", Outcome::skipped, "not tried", std::nullopt},
                                   }));
    EXPECT_TRUE(test.steps[0].milliseconds.has_value());
    EXPECT_FALSE(test.steps[1].milliseconds.has_value());
}

TEST(LiveTestProbeSteps, OpenRefusedSilentAndImpossiblePorts) {
    ListeningPort open;
    RefusingPort refusing;
    SilentPort silent;
    const auto loopback = answering({{"here.test", {"127.0.0.1"}}});
    const std::pair<std::int64_t, Step> cases[] = {
        {open.port, {"Connection", Outcome::ok, "TCP port " + std::to_string(open.port) + " opened", std::nullopt}},
        {refusing.port, {"Connection", Outcome::failed, "Connection refused", std::nullopt}},
        {silent.port, {"Connection", Outcome::failed, "no answer within 1 s", std::nullopt}},
        // Never clamped to a port nobody asked about.
        {70000, {"Connection", Outcome::failed, "invalid port 70000: a port is a number from 1 to 65535", std::nullopt}},
        {0, {"Connection", Outcome::failed, "invalid port 0: a port is a number from 1 to 65535", std::nullopt}},
        {-1, {"Connection", Outcome::failed, "invalid port -1: a port is a number from 1 to 65535", std::nullopt}},
    };
    for (const auto& [port, connection] : cases) {
        const auto test = LiveTestProbe::run("here.test", port, 1.5, loopback);
        EXPECT_EQ(test.port, port);
        // No TLS step, and none skipped, away from port 443.
        EXPECT_EQ(untimed(test.steps),
                  (std::vector<Step>{{"DNS", Outcome::ok, "127.0.0.1", std::nullopt}, connection}))
            << port;
        EXPECT_TRUE(test.steps[1].milliseconds.has_value());
    }
    // The system's resolver answers for a numeric address and for localhost.
    EXPECT_EQ(LiveTestProbe::run("127.0.0.1", open.port).steps[1].outcome, Outcome::ok);
    EXPECT_EQ(LiveTestProbe::run("localhost", open.port).steps[1].outcome, Outcome::ok);
}

TEST(LiveTestProbeSteps, TheTLSStepFromWhatTheTLSProbeSaw) {
    const std::vector<CertSummary> chain{{"www.example.org", "A"}, {"Example CA", "B"}, {"Example Root", "C"}};
    const std::pair<TLSCheck, Step> cases[] = {
        {{"h", chain, true, std::nullopt},
         {"TLS", Outcome::ok, "trusted: www.example.org > Example CA > Example Root", std::nullopt}},
        {{"h", chain, false, "unable to get local issuer certificate"},
         {"TLS", Outcome::failed, "certificate not trusted: unable to get local issuer certificate", std::nullopt}},
        {{"h", chain, false, std::nullopt}, {"TLS", Outcome::failed, "certificate not trusted: www.example.org", std::nullopt}},
        {{"h", {}, false, "Connection refused"}, {"TLS", Outcome::failed, "Connection refused", std::nullopt}},
        {{"h", {}, false, std::nullopt}, {"TLS", Outcome::failed, "no certificate received", std::nullopt}},
    };
    for (const auto& [check, step] : cases) EXPECT_EQ(LiveTestProbe::tlsStep(check), step) << step.detail;
}

TEST(LiveTestProbeLive, Port443WithATrustedChainAnUnknownRootAndANameThatDoesNotResolve) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 in a network namespace of the test's own needs root";
    const Chain known("Known"), unknown("Unknown");
    TempDir root;
    writePem(root.path / TLSProbe::TrustStore::bundle, {known.root.certificate});
    LiveTestProbe::Options options;
    options.trust.root = root.path.string();

    const auto text = inOwnNetworkNamespace([&] {
        TLSServer trusted(known.server, {known.intermediate.certificate}, 443, "127.0.0.1");
        TLSServer stranger(unknown.server, {unknown.intermediate.certificate}, 443, "127.0.0.2");
        if (!trusted.listening() || !stranger.listening()) return std::string("no server at port 443");
        std::string report;
        for (const char* host : {"127.0.0.1", "127.0.0.2", "nothing.invalid"}) {
            auto test = LiveTestProbe::run(host, 443, 6.0, options);
            test.steps = untimed(test.steps);
            report += test.text() + "\n--\n";
        }
        return report;
    });
    EXPECT_EQ(text,
              "Test of 127.0.0.1:443\n"
              "ok      DNS: 127.0.0.1\n"
              "ok      Connection: TCP port 443 opened\n"
              "ok      TLS: trusted: localhost > Known Intermediate > Known Root\n\n"
              "127.0.0.1:443 is reachable from this computer.\n--\n"
              "Test of 127.0.0.2:443\n"
              "ok      DNS: 127.0.0.2\n"
              "ok      Connection: TCP port 443 opened\n"
              "FAILED  TLS: certificate not trusted: unable to get local issuer certificate\n\n"
              "The connection opens but the secure handshake fails (certificate not trusted: unable to get local "
              "issuer certificate). Often a TLS-inspecting proxy or a missing root certificate.\n--\n"
              "Test of nothing.invalid:443\n"
              "FAILED  DNS: no answer for nothing.invalid\n"
              "skipped Connection: not tried\n"
              "skipped TLS: not tried\n\n"
              "The name does not resolve (no answer for nothing.invalid). Look at the DNS stage: resolver, VPN or a "
              "DNS filter.\n--\n");
}

} // namespace
} // namespace tervanquil
