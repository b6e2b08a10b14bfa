// The TLS probe against servers on loopback with chains made by the test,
// judged by a trust store in a scratch directory: nothing leaves this
// computer and nothing of the computer's own roots is read.

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "TervanquilApp/Network/TLSProbe.hpp"
#include "TestTLS.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using TLSProbe::TrustStore;

// Gives the expected fingerprint of a test certificate: i2d_X509 serialises it to DER in a buffer
// it allocates (released by OPENSSL_free), and those bytes go through TLSProbe::fingerprint, the
// same function the probe's reported fingerprints are compared against below.
std::string fingerprintOf(const Certificate& certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.get(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return TLSProbe::fingerprint(der);
}

// Collects the name of each chain entry in order, server first and root last, so a whole chain can
// be checked in one expectation.
std::vector<std::string> names(const TLSCheck& check) {
    std::vector<std::string> result;
    for (const auto& certificate : check.chain) result.push_back(certificate.name);
    return result;
}

// A Debian-like trust store: what the package shipped, what was added in the
// local directory, and the bundle the system trusts.
struct ScratchTrust {
    // Scratch directory standing in for the root of the file system the trust store reads; at()
    // places the store's paths below it.
    TempDir directory;
    // Must stay declared after `directory`: members are initialised in declaration order, so the
    // path exists when the store is built from it.
    TrustStore trust{directory.path.string()};

    // Maps a path of the trust store's layout into the scratch directory.
    std::filesystem::path at(std::string_view relative) const { return directory.path / relative; }

    // Leaves what a package install leaves: the PEM file under the package directory, a line for
    // that directory and one for the file in the package's file list, and the root in the system
    // bundle. Roots added this way are the ones installedRootFingerprints has to leave out.
    void ship(const std::string& file, const Certificate& root) {
        writePem(at("usr/share/ca-certificates/mozilla/" + file), {root});
        std::filesystem::create_directories(at(TrustStore::packageFiles).parent_path());
        // Opened in append mode, so several ship calls share one list; after two calls the
        // directory line appears twice.
        std::ofstream(at(TrustStore::packageFiles), std::ios::app) << "/usr/share/ca-certificates\n"
                                                                   << "/usr/share/ca-certificates/mozilla/" << file
                                                                   << "\n";
        trustInBundle(root);
    }
    // The root goes into a subdirectory ("corp") of the local directory, and the tests expect it
    // found there, so the store must search below the top level.
    void addLocally(const std::string& file, const Certificate& root) {
        writePem(at(TrustStore::localDirectory) / "corp" / file, {root});
    }
    // writePem appends, so each call adds one more certificate to the same bundle file.
    void trustInBundle(const Certificate& root) { writePem(at(TrustStore::bundle), {root}); }
};

// The port defaults to 443; brackets are stripped only around an IPv6 address followed by nothing
// or ":port"; an unbracketed address with colons is kept whole as the host. Blanks, schemes, user
// parts, an empty port, port 0 and ports above 65535 are refused, as are "[localhost]" and a
// bracket not followed by a colon.
TEST(TLSProbeSites, HostsPortsAndBracketedAddresses) {
    using Site = TLSProbe::Site;
    const std::pair<std::string, std::optional<Site>> cases[] = {
        {"www.example.org", Site{"www.example.org", 443}},
        {"localhost:8443", Site{"localhost", 8443}},
        {"[::1]:8443", Site{"::1", 8443}},
        {"[::1]", Site{"::1", 443}},
        {"fe80::1", Site{"fe80::1", 443}},
        {"", std::nullopt},
        {"exa mple.org", std::nullopt},
        {"https://www.example.org/", std::nullopt},
        {"user@www.example.org", std::nullopt},
        {"localhost:", std::nullopt},
        {"localhost:0", std::nullopt},
        {"localhost:70000", std::nullopt},
        {"[localhost]:443", std::nullopt},
        {"[::1]8443", std::nullopt},
    };
    // The typed text is streamed into the failure message so a failing case names itself.
    for (const auto& [text, site] : cases) EXPECT_EQ(TLSProbe::parseSite(text), site) << text;
}

// Installed means found in the local directory, or in the bundle without being among the files the
// package list names.
TEST(TLSProbeRoots, InstalledRootsAreLocalOnesAndBundleRootsThePackageDidNotShip) {
    const auto shipped = makeIdentity("Shipped Root", nullptr, true).certificate;
    const auto local = makeIdentity("Local Root", nullptr, true).certificate;
    const auto enabledByHand = makeIdentity("Enabled Root", nullptr, true).certificate;
    ScratchTrust store;
    store.ship("Shipped_Root.crt", shipped);
    store.addLocally("local.crt", local);
    store.trustInBundle(enabledByHand);

    // The shipped root is also in the bundle, but its file is on the package list, so only the
    // local root and the hand-enabled one remain.
    const auto installed = TLSProbe::installedRootFingerprints(store.trust);
    EXPECT_EQ(installed, (std::set<std::string>{fingerprintOf(local), fingerprintOf(enabledByHand)}));
    for (const auto& fingerprint : installed) {
        // 64 hexadecimal digits, that is 32 bytes; the next check also rejects lower-case digits.
        EXPECT_EQ(fingerprint.size(), 64u);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos) << fingerprint;
    }
    EXPECT_EQ(TLSProbe::fingerprint(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    // Without the package's list no bundle root can be told apart from the
    // shipped ones, so none is called installed.
    std::filesystem::remove(store.at(TrustStore::packageFiles));
    // With the list gone, every bundle root is ignored, so the hand-enabled root drops out while
    // the local one stays.
    EXPECT_EQ(TLSProbe::installedRootFingerprints(store.trust), std::set<std::string>{fingerprintOf(local)});
    // A computer without any of the files installed nothing.
    EXPECT_TRUE(TLSProbe::installedRootFingerprints(TrustStore{(store.directory.path / "none").string()}).empty());
}

// Three loopback servers whose chains end in an installed, a shipped and an unknown root, probed
// in a single checkAll call.
TEST(TLSProbeCheck, ChainsFromAnInstalledAShippedAndAnUnknownRoot) {
    const Chain installed("Inspecting Proxy"), shipped("Public"), unknown("Stranger");
    ScratchTrust store;
    store.ship("Public_Root.crt", shipped.root.certificate);
    store.addLocally("proxy.crt", installed.root.certificate);
    // Put in the bundle directly as well as in the local directory, without going through the
    // package list; the test expects this chain trusted and its root counted as installed.
    store.trustInBundle(installed.root.certificate);

    // The servers send what servers usually send: everything below the root.
    TLSServer reSigning(installed.server, {installed.intermediate.certificate});
    TLSServer normal(shipped.server, {shipped.intermediate.certificate});
    // Only this server sends its own root, which leads to the self-signed error expected at the
    // end of the test.
    TLSServer stranger(unknown.server, {unknown.intermediate.certificate, unknown.root.certificate});
    // listening() is false when bind failed; stopping here avoids probing a port that never
    // opened.
    ASSERT_TRUE(reSigning.listening() && normal.listening() && stranger.listening());

    // The results are read by index below, so they are expected in the order the sites were given.
    const auto results = TLSProbe::checkAll({reSigning.site(), normal.site(), stranger.site()}, store.trust);
    ASSERT_EQ(results.size(), 3u);

    const auto& [reSigned, reSignedVerdict] = results[0];
    EXPECT_EQ(reSigned.host, reSigning.site());
    // The root comes from the trust store: the server never sent it.
    EXPECT_EQ(names(reSigned),
              (std::vector<std::string>{"localhost", "Inspecting Proxy Intermediate", "Inspecting Proxy Root"}));
    EXPECT_TRUE(reSigned.trusted);
    EXPECT_EQ(reSigned.error, std::nullopt);
    // The last entry is the root taken from the store, and its fingerprint matches the one
    // computed from the test's own certificate.
    EXPECT_EQ(reSigned.chain.back().fingerprint, fingerprintOf(installed.root.certificate));
    // ReSigned carries the root's name first and the intermediate's second; the root is installed
    // rather than shipped.
    EXPECT_EQ(reSignedVerdict, (TLSInspection::Verdict{
                                   TLSInspection::ReSigned{"Inspecting Proxy Root", "Inspecting Proxy Intermediate"}}));

    EXPECT_TRUE(results[1].check.trusted);
    // A chain ending in a shipped root gives BuiltIn with that root's name.
    EXPECT_EQ(results[1].verdict, (TLSInspection::Verdict{TLSInspection::BuiltIn{"Public Root"}}));

    const auto& [untrusted, untrustedVerdict] = results[2];
    EXPECT_EQ(names(untrusted), (std::vector<std::string>{"localhost", "Stranger Intermediate", "Stranger Root"}));
    EXPECT_FALSE(untrusted.trusted);
    // OpenSSL's verification text for a chain ending in a self-signed root absent from the store;
    // the Untrusted verdict carries the same text.
    EXPECT_EQ(untrusted.error, "self-signed certificate in certificate chain");
    EXPECT_EQ(untrustedVerdict,
              (TLSInspection::Verdict{TLSInspection::Untrusted{"self-signed certificate in certificate chain"}}));
}

TEST(TLSProbeCheck, ACertificateForAnotherNameIsNotTrustedAndANamelessOneIsUnnamed) {
    const Chain chain("Public");
    // The empty name gives a subject with no entry, and the only alternative name is
    // elsewhere.test, so the chain shows the server as "unnamed".
    const auto elsewhere = makeIdentity("", &chain.intermediate, false, "DNS:elsewhere.test");
    ScratchTrust store;
    store.ship("Public_Root.crt", chain.root.certificate);
    TLSServer server(elsewhere, {chain.intermediate.certificate});

    const auto check = TLSProbe::check(server.site(), store.trust);
    // The chain is still reported in full when the name does not match; only trust and the error
    // differ.
    EXPECT_EQ(names(check), (std::vector<std::string>{"unnamed", "Public Intermediate", "Public Root"}));
    EXPECT_FALSE(check.trusted);
    EXPECT_EQ(check.error, "hostname mismatch");
    // The address the certificate does name is trusted.
    TLSServer named(chain.server, {chain.intermediate.certificate});
    EXPECT_TRUE(TLSProbe::check("127.0.0.1:" + std::to_string(named.port()), store.trust).trusted);
}

TEST(TLSProbeCheck, NoChainWithoutAHostAConnectionOrAnAnswer) {
    RefusingPort refusing;
    ListeningPort mute; // accepts the connection, never answers the handshake
    ScratchTrust store;
    // Malformed sites are refused before any connection; a refused port gives the system's error
    // text; the mute listener runs into the 1.0 s timeout passed below, shown as "1 s".
    const std::pair<std::string, std::string> cases[] = {
        {"exa mple.org", "not a host name"},
        {"https://www.example.org/", "not a host name"},
        {"localhost:" + std::to_string(refusing.port), "Connection refused"},
        {"localhost:" + std::to_string(mute.port), "no answer within 1 s"},
    };
    for (const auto& [site, error] : cases) {
        const auto check = TLSProbe::check(site, store.trust, 1.0);
        // The failed check keeps the site as its host, with an empty chain, not trusted, and the
        // error; the verdict built from it with an empty second argument is Failed with the same
        // text.
        EXPECT_EQ(check, (TLSCheck{site, {}, false, error})) << site;
        EXPECT_EQ(TLSInspection::verdict(check, {}), (TLSInspection::Verdict{TLSInspection::Failed{error}}));
    }
    // An empty list of sites gives an empty list of results.
    EXPECT_TRUE(TLSProbe::checkAll({}, store.trust).empty());
}

// The sites are tried one after another: the server holds each connection
// open a moment before it answers (by closing), and no second connection may
// arrive meanwhile.
TEST(TLSProbeCheck, SitesAreTriedOneAfterAnother) {
    ListeningPort port;
    constexpr int sites = 3;
    int overlapping = 0;
    std::thread server([&] {
        for (int served = 0; served < sites; ++served) {
            // A failed accept ends the loop so the thread can finish and the join below returns.
            const int connection = ::accept(port.fd, nullptr, nullptr);
            if (connection < 0) break;
            // After accepting, it waits up to 300 ms for the listening socket to become readable,
            // which means a further connection is queued; that counts as an overlap. Closing the
            // connection is the only answer the probe gets.
            pollfd waiting{port.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 300) > 0) ++overlapping;
            ::close(connection);
        }
    });
    ScratchTrust store;
    // Three copies of the same site, so all three checks reach this one listener.
    const std::vector<std::string> list(sites, "localhost:" + std::to_string(port.port));
    const auto results = TLSProbe::checkAll(list, store.trust);
    // Joined before `overlapping` is read, so the count is final and not read while the thread
    // still writes it.
    server.join();
    EXPECT_EQ(overlapping, 0);
    ASSERT_EQ(results.size(), list.size());
    for (const auto& [check, verdict] : results) {
        // Each connection is closed without a handshake, so every check has no chain and an error.
        EXPECT_TRUE(check.chain.empty());
        EXPECT_TRUE(check.error);
    }
}

} // namespace
} // namespace tervanquil
