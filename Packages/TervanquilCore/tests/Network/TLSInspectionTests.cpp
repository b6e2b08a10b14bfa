/*
 * Checks how TLSInspection::verdict turns one TLS check into a verdict and how each verdict reads
 * as text. A check holds the host, its certificate chain, whether the system trusted it and any
 * error. A root counts as installed when its fingerprint appears in the given set. The three
 * summaries differ only by name and by a 64-character fingerprint.
 */
#include "TervanquilCore/Network/TLSInspection.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;
using namespace tervanquil::TLSInspection;

namespace {

const CertSummary server{"www.example.org", std::string(64, 'A')};
const CertSummary intermediate{"Example Issuing CA", std::string(64, 'B')};
const CertSummary root{"Example Root CA", std::string(64, 'C')};

// The host is fixed, so cases differ only in chain, trust and error.
TLSCheck check(std::vector<CertSummary> chain, bool trusted, std::optional<std::string> error = std::nullopt) {
    return TLSCheck{"www.example.org", std::move(chain), trusted, std::move(error)};
}

} // namespace

TEST(TLSInspection, Verdicts) {
    const std::set<std::string> installed{root.fingerprint};
    // The root's fingerprint in lower case; the last case still expects Untrusted, so the
    // installed set is matched by exact text.
    const std::string lowerRoot(64, 'c');
    // An empty chain fails, with the error text when one is given. An installed root outranks
    // system trust in both directions. The issuer named is the certificate just below the last
    // one, or the root itself when it stands alone.
    const struct {
        const char* name;
        TLSCheck check;
        std::set<std::string> installed;
        Verdict expected;
        std::string text;
    } cases[] = {
        {"no chain", check({}, false), installed, {Failed{"no certificate received"}},
         "no answer: no certificate received"},
        {"no chain, error", check({}, false, "timed out"), installed, {Failed{"timed out"}}, "no answer: timed out"},
        {"built in", check({server, intermediate, root}, true), {}, {BuiltIn{root.name}},
         "normal: the chain ends in Example Root CA, a root that ships with the distribution"},
        {"re-signed although untrusted", check({server, intermediate, root}, false), installed,
         {ReSigned{root.name, intermediate.name}},
         "re-signed: issued by Example Issuing CA, root Example Root CA was installed on this computer"},
        {"two certificates", check({server, root}, true), installed, {ReSigned{root.name, server.name}}, ""},
        {"root alone", check({root}, true), installed, {ReSigned{root.name, root.name}}, ""},
        {"untrusted", check({server, root}, false, "expired"), {}, {Untrusted{"expired"}}, "not trusted: expired"},
        {"untrusted, no error", check({server, root}, false), {lowerRoot}, {Untrusted{"the system does not trust this chain"}},
         "not trusted: the system does not trust this chain"},
    };
    for (const auto& c : cases) {
        const auto verdict = TLSInspection::verdict(c.check, c.installed);
        EXPECT_EQ(verdict, c.expected) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(verdict.text(), c.text) << c.name;
        }
        // Only a re-signed verdict counts as suspicious.
        EXPECT_EQ(verdict.isSuspicious(), std::holds_alternative<ReSigned>(c.expected.value)) << c.name;
    }
}

TEST(TLSInspection, FourDefaultHosts) {
    // The list of hosts probed by default must hold exactly four non-empty names.
    EXPECT_EQ(defaultHosts.size(), 4u);
    for (auto host : defaultHosts) {
        EXPECT_FALSE(host.empty());
        // Sites a Linux user knows; the other platform's vendor is none of them.
        EXPECT_EQ(host.find("apple"), std::string_view::npos) << host;
    }
}
