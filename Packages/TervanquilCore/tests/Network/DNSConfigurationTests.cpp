/*
 * Tests the parser for DNS configuration listings and the choice of resolver for a host name,
 * using a fixture of four unscoped and two scoped resolvers. Parsed resolvers get ids from their
 * section and number, u for the first section and s for the scoped one. A host is matched without
 * regard to case or a trailing dot, and the more specific domain wins. A scoped resolver never
 * serves a host here, and a host that no domain matches falls back to a default chosen by order
 * and then by number.
 */
#include "TervanquilCore/Network/DNSConfiguration.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

namespace {

// Every test parses the same fixture again, so ids and positions agree across tests.
std::vector<DNSResolver> listing() { return DNSConfiguration::parse(fixtures::fixtureText("scutil-dns.txt")); }

// Builds a resolver for the default-choice tests with only the fields those rules read; order
// defaults to absent and scoped to false.
DNSResolver resolver(std::int64_t number, std::optional<std::string> domain, std::vector<std::string> nameservers,
                     std::optional<std::int64_t> order = std::nullopt, bool scoped = false) {
    DNSResolver r;
    r.number = number;
    r.domain = std::move(domain);
    r.nameservers = std::move(nameservers);
    r.order = order;
    r.scoped = scoped;
    return r;
}

} // namespace

TEST(DNSConfiguration, ParsesBothSections) {
    const auto resolvers = listing();
    ASSERT_EQ(resolvers.size(), 6u);

    std::vector<std::string> ids;
    for (const auto& r : resolvers) ids.push_back(r.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3", "u4", "s1", "s2"}));

    const auto& first = resolvers[0];
    EXPECT_EQ(first.searchDomains, (std::vector<std::string>{"corp.example", "example"}));
    // Only the first colon splits: an IPv6 address with a zone stays whole.
    EXPECT_EQ(first.nameservers, (std::vector<std::string>{"10.0.0.53", "fe80::1%en0", "1.1.1.1"}));
    EXPECT_EQ(first.interface, "en0");
    EXPECT_EQ(first.reachable, true);
    EXPECT_EQ(first.domain, std::nullopt);
    EXPECT_EQ(first.order, std::nullopt);
    // Whether a resolver is mDNS follows from its domain being local, so a resolver with no domain
    // is not one.
    EXPECT_FALSE(first.isMDNS());

    const auto& mdns = resolvers[1];
    EXPECT_EQ(mdns.domain, "local");
    EXPECT_TRUE(mdns.isMDNS());
    EXPECT_EQ(mdns.reachable, false);
    EXPECT_EQ(mdns.order, 300000);

    EXPECT_EQ(resolvers[2].interface, std::nullopt); // "21" without a name
    EXPECT_EQ(resolvers[2].order, 100);
    EXPECT_EQ(resolvers[3].order, std::nullopt); // "soon"
    EXPECT_EQ(resolvers[3].reachable, false);    // neither form of "Reachable"

    // The number too large for an integer is no heading: its name server went
    // to resolver 4.
    EXPECT_EQ(resolvers[3].nameservers, (std::vector<std::string>{"10.8.0.2", "192.0.2.99"}));

    EXPECT_TRUE(resolvers[4].scoped);
    EXPECT_EQ(resolvers[5].interface, "utun3");
}

// Field lines under no resolver heading are dropped, so no resolver exists without a heading.
TEST(DNSConfiguration, EmptyOrUnrelatedTextGivesNoResolvers) {
    EXPECT_TRUE(DNSConfiguration::parse("").empty());
    EXPECT_TRUE(DNSConfiguration::parse("nameserver[0] : 1.1.1.1\ndomain : x\n").empty());
}

TEST(DNSConfiguration, ChoosesTheResolverForAName) {
    const auto resolvers = listing();
    // The notcorp.example case shows that a suffix match needs a dot boundary: the name ends in
    // corp.example as text but still falls to the default.
    const struct {
        const char* host;
        const char* id;
        const char* why;
    } cases[] = {
        {"Build.ENG.corp.example.", "u4", "the name ends in eng.corp.example"},
        {"eng.corp.example", "u4", "the name ends in eng.corp.example"},
        {"corp.example", "u3", "the name ends in corp.example"},
        {"printer.local", "u2", "the name ends in local"},
        {"notcorp.example", "u1", "the default resolver (no domain-specific one matches)"},
        // Only the scoped resolver serves this domain; the default answers.
        {"a.scoped.example", "u1", "the default resolver (no domain-specific one matches)"},
    };
    for (const auto& c : cases) {
        const auto choice = DNSConfiguration::resolver(c.host, resolvers);
        ASSERT_TRUE(choice) << c.host;
        EXPECT_EQ(choice->resolver.id(), c.id) << c.host;
        EXPECT_EQ(choice->why, c.why) << c.host;
    }
}

// Only resolvers with no domain, not scoped and with name servers are candidates. The lowest order
// wins, and ties go to the lower number.
TEST(DNSConfiguration, DefaultResolverByOrderThenNumber) {
    const auto pick = [](const std::vector<DNSResolver>& resolvers) {
        const auto choice = DNSConfiguration::resolver("example.org", resolvers);
        // -1 stands for no resolver chosen.
        return choice ? choice->resolver.number : -1;
    };
    // No order counts as 0 and beats 100.
    EXPECT_EQ(pick({resolver(3, std::nullopt, {"a"}, 100), resolver(1, std::nullopt, {"b"})}), 1);
    // Both have order 10, so number 2 beats number 5.
    EXPECT_EQ(pick({resolver(5, std::nullopt, {"a"}, 10), resolver(2, std::nullopt, {"b"}, 10)}), 2);
    // Without name servers, with a domain or scoped: no candidate.
    EXPECT_EQ(pick({resolver(1, std::nullopt, {}), resolver(2, std::nullopt, {"b"}, 50)}), 2);
    EXPECT_EQ(pick({resolver(1, std::nullopt, {}), resolver(2, "corp", {"b"}),
                    resolver(3, std::nullopt, {"c"}, std::nullopt, true)}),
              -1);
}
