/*
 * Tests NetworkInventory's state right after construction. It also tests the order contentFilters
 * returns, and how vpnName maps an interface name to a VPN name. That lookup goes from
 * interfaceServices to a service id, which is then sought among the VPN services and, failing
 * that, among the VPN configurations. The helper builds configurations carrying only an id, name,
 * kind and optional grade.
 */
#include "TervanquilCore/Network/NetworkInventory.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

namespace {

NetworkConfiguration configuration(std::string id, std::string name, NetworkConfiguration::Kind kind,
                                   std::optional<std::int64_t> grade = std::nullopt) {
    NetworkConfiguration c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = kind;
    c.filterGrade = grade;
    return c;
}

} // namespace

TEST(NetworkInventory, StartsEmpty) {
    const NetworkInventory inventory;
    EXPECT_TRUE(inventory.configurations.empty());
    EXPECT_TRUE(inventory.dns.empty());
    EXPECT_TRUE(inventory.proxy.isEmpty());
    EXPECT_EQ(inventory.applicationFirewall, std::nullopt);
    // gathered is stamped at construction, so it can be no later than the clock read just after.
    EXPECT_LE(inventory.gathered, std::chrono::system_clock::now());
}

TEST(NetworkInventory, ContentFiltersByGradeThenName) {
    using Kind = NetworkConfiguration::Kind;
    NetworkInventory inventory;
    // The expected result is 5, 4, 6, 3, 1. The sort takes grade ascending: gamma has grade 1.
    // Ties at grade 2 go by name byte order: Alpha, Alpha, beta. Ungraded zeta comes last and the
    // VPN is dropped. Ids 4 and 6 share a grade and name and stay in input order.
    inventory.configurations = {
        configuration("1", "zeta", Kind::contentFilter),
        configuration("2", "Office", Kind::vpn),
        configuration("3", "beta", Kind::contentFilter, 2),
        configuration("4", "Alpha", Kind::contentFilter, 2),
        configuration("5", "gamma", Kind::contentFilter, 1),
        configuration("6", "Alpha", Kind::contentFilter, 2),
    };
    std::vector<std::string> ids;
    for (const auto& filter : inventory.contentFilters()) ids.push_back(filter.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"5", "4", "6", "3", "1"}));
}

TEST(NetworkInventory, VPNNameOfAnInterface) {
    NetworkInventory inventory;
    // The service ids here are lower case while the VPN service list below uses upper case, so a
    // match has to ignore case.
    inventory.interfaceServices = {{"utun3", "5f5e5d5c-5b5a-4959-8857-565554535251"},
                                   {"utun4", "abcdef01-2345-6789-abcd-ef0123456789"},
                                   {"en0", "11111111-2222-3333-4444-555555555555"}};
    inventory.vpns = {VPNService{"5F5E5D5C-5B5A-4959-8857-565554535251", "Office VPN", "Connected", "", true}};
    inventory.configurations = {configuration("abcdef01-2345-6789-abcd-ef0123456789", "Lab tunnel",
                                              NetworkConfiguration::Kind::vpn)};

    EXPECT_EQ(inventory.vpnName("utun3"), "Office VPN");  // service id recorded in lower case
    // utun4's service is not among the VPN services, so its name comes from the VPN configuration
    // with the same id.
    EXPECT_EQ(inventory.vpnName("utun4"), "Lab tunnel");  // found through the configurations
    EXPECT_EQ(inventory.vpnName("en0"), std::nullopt);    // a service, but no VPN
    EXPECT_EQ(inventory.vpnName("utun9"), std::nullopt);  // unknown interface
}
