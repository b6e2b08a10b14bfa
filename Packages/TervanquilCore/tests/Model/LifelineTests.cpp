/*
 * Checks `Lifeline::covers` on flows whose destination is left default, so only the process
 * decides. A process is covered only when its signing identifier is on a fixed list and the last
 * fixture argument marks it as owned by a package. The match is exact and case-sensitive: `Apt`
 * fails where `apt` passes. The identifier is a package name rather than the binary's, as with
 * `systemd-networkd` under `systemd`.
 */
#include "TervanquilCore/Model/Lifeline.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

TEST(Lifeline, CoversOnlyPackageOwnedListedSigningIdentifiers) {
    struct Case {
        ProcessIdentity process;
        bool expected;
    };
    const Case cases[] = {
        {process("/usr/lib/systemd/systemd-resolved", {}, "systemd-resolved", {}, true), true},
        {process("/usr/sbin/NetworkManager", {}, "network-manager", {}, true), true},
        {process("/sbin/dhclient", {}, "isc-dhcp-client", {}, true), true},
        {process("/lib/systemd/systemd-networkd", {}, "systemd", {}, true), true},
        {process("/lib/systemd/systemd-timesyncd", {}, "systemd-timesyncd", {}, true), true},
        {process("/usr/sbin/chronyd", {}, "chrony", {}, true), true},
        {process("/usr/sbin/ntpd", {}, "ntpsec", {}, true), true},
        {process("/usr/lib/apt/methods/http", {}, "apt", {}, true), true},
        // Not owned by a package: anyone could have put it there.
        {process("/usr/lib/apt/methods/http", {}, "apt", {}, false), false},
        {process("/x", {}, {}, {}, true), false},
        {process("/x", {}, "Apt", {}, true), false},
        {process("/x", {}, "curl", {}, true), false},
        // The other platform's identifiers name no package here.
        {process("/x", {}, "com.apple.trustd", {}, true), false},
        // Only the signing identifier counts, not the bundle identifier.
        {process("/x", "apt", {}, {}, true), false},
    };
    for (const auto& c : cases) {
        // The signing identifier is streamed, or `(none)`, because several cases share the path
        // `/x`.
        EXPECT_EQ(Lifeline::covers(flow(Destination(), c.process)), c.expected)
            << c.process.path << " " << c.process.signingID.value_or("(none)");
    }
}

} // namespace
} // namespace tervanquil
