/*
 * Checks the fixed service catalog: its size and order, exact-case lookup by name, the mapping
 * from a port or port range plus an optional transport back to a service name, and how a service
 * expands into one rule per port range. The name cases show that a range must match a service's
 * range exactly. They also show that an absent transport agrees with any service, while a
 * transport that differs from the service's yields no name.
 */
#include "TervanquilCore/Model/ServiceCatalog.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

TEST(ServiceCatalog, HoldsTwentyOneServicesInOrder) {
    const auto& all = ServiceCatalog::all();
    ASSERT_EQ(all.size(), 21u);
    EXPECT_EQ(all.front().name, "HTTP");
    EXPECT_EQ(all[8].name, "DNS");
    EXPECT_EQ(all.back().name, "IPP");
    ASSERT_NE(ServiceCatalog::service("SSH"), nullptr);
    EXPECT_EQ(ServiceCatalog::service("SSH")->about, "secure shell, SFTP, SCP");
    // Lookup is case-sensitive, so the lower-case name finds nothing.
    EXPECT_EQ(ServiceCatalog::service("ssh"), nullptr);
}

TEST(ServiceCatalog, NamesExactPortRangesWithAgreeingTransport) {
    struct Case {
        std::int64_t port;
        std::optional<std::int64_t> portTo;
        std::optional<Transport> transport;
        std::optional<std::string> expected;
    };
    // FTP spans 20 to 21, so only that exact range names it; 20 alone, 21 alone and 20 to 22 match
    // nothing. A range ending below its start, 53 to 10, still names DNS, as 53 to 53 does. UDP on
    // 443 names HTTPS because HTTPS rules carry no transport.
    const Case cases[] = {
        {443, {}, Transport::udp(), "HTTPS"},   {80, {}, Transport::udp(), std::nullopt},
        {80, {}, std::nullopt, "HTTP"},         {20, 21, std::nullopt, "FTP"},
        {20, {}, std::nullopt, std::nullopt},   {21, {}, std::nullopt, std::nullopt},
        {20, 22, std::nullopt, std::nullopt},   {53, 53, std::nullopt, "DNS"},
        {53, 10, std::nullopt, "DNS"},          {993, {}, Transport::tcp(), "IMAP"},
        {853, {}, Transport::tcp(), "DNS over TLS"}, {853, {}, Transport::udp(), std::nullopt},
        {123, {}, Transport::other(17), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceCatalog::name(c.port, c.portTo, c.transport), c.expected) << c.port;
    }
}

TEST(ServiceCatalog, RulesOnePerRange) {
    // SMTP has three single ports, so it yields three TCP rules with distinct ids, any
    // destination, an always duration, the user origin and the service name as note when no note
    // is given.
    auto smtp = ServiceCatalog::service("SMTP")->rules(Verdict::deny, AppMatch::path("/a"), IPVersion::v4, std::nullopt);
    ASSERT_EQ(smtp.size(), 3u);
    std::vector<std::int64_t> ports;
    for (const auto& r : smtp) {
        ports.push_back(*r.port);
        EXPECT_FALSE(r.portTo);
        EXPECT_EQ(r.note, "SMTP");
        EXPECT_EQ(r.origin, RuleOrigin::user);
        EXPECT_EQ(r.verdict, Verdict::deny);
        EXPECT_EQ(r.app, AppMatch::path("/a"));
        EXPECT_EQ(r.destination, DestinationMatch::anything());
        EXPECT_EQ(r.ipVersion, IPVersion::v4);
        EXPECT_EQ(r.transport, Transport::tcp());
        EXPECT_EQ(r.duration, RuleDuration::always());
    }
    EXPECT_EQ(ports, (std::vector<std::int64_t>{25, 465, 587}));
    EXPECT_NE(smtp[0].id, smtp[1].id);

    // FTP is a single range, so it yields one rule that keeps both port and portTo; a given note
    // replaces the service name.
    auto ftp = ServiceCatalog::service("FTP")->rules(Verdict::allow, AppMatch::any(), std::nullopt, "mine");
    ASSERT_EQ(ftp.size(), 1u);
    EXPECT_EQ(ftp[0].port, 20);
    EXPECT_EQ(ftp[0].portTo, 21);
    EXPECT_EQ(ftp[0].note, "mine");
    // HTTPS rules leave the transport empty so they match either transport, while NTP rules are
    // fixed to UDP.
    EXPECT_FALSE(ServiceCatalog::service("HTTPS")->rules(Verdict::allow, AppMatch::any(), {}, {})[0].transport);
    EXPECT_EQ(ServiceCatalog::service("NTP")->rules(Verdict::allow, AppMatch::any(), {}, {})[0].transport, Transport::udp());
}

} // namespace
} // namespace tervanquil
