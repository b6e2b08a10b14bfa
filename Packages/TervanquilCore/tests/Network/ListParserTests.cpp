/*
 * Tests two parsers for text listings. One reads tab-separated rows under category headings into
 * system extension records, and the other reads VPN service lines holding a parenthesized state, a
 * UUID, a quoted name and an optional kind. Records also give derived values: an id joining bundle
 * id and version, a kind taken from the category, and a stale flag taken from the state text. A
 * VPN service counts as connected by its state, whatever the case of that state.
 */
#include "TervanquilCore/Network/SystemExtensionList.hpp"
#include "TervanquilCore/Network/VPNList.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

TEST(SystemExtensionList, ReadsRowsUnderCategoryHeadings) {
    const auto extensions = SystemExtensionList::parse(fixtures::fixtureText("systemextensions.txt"));
    // Skipped: the row before any heading, the column titles, the row of five
    // columns, the line without tabs and the row under the empty heading.
    ASSERT_EQ(extensions.size(), 4u);

    const SystemExtensionInfo filter{"com.apple.system_extension.network_extension",
                                     "ABCDE12345",
                                     "com.kestrelmoor.tervanquil.filter",
                                     "1.0/42",
                                     "Tervanquil Filter",
                                     "activated enabled",
                                     true,
                                     true};
    EXPECT_EQ(extensions[0], filter);
    // The id joins bundle id and version with one space, so an empty version leaves a trailing
    // space, as the third row shows.
    EXPECT_EQ(filter.id(), "com.kestrelmoor.tervanquil.filter 1.0/42");
    // Kind is taken from the category heading the row sat under.
    EXPECT_EQ(filter.kind(), "network extension");
    EXPECT_FALSE(filter.isStale());

    EXPECT_FALSE(extensions[1].enabled);
    EXPECT_FALSE(extensions[1].active);
    EXPECT_TRUE(extensions[1].isStale());

    // No version in parentheses, seven columns, a capital "Terminated".
    const auto& capital = extensions[2];
    EXPECT_EQ(capital.bundleID, "com.vendor.capital");
    EXPECT_EQ(capital.version, "");
    EXPECT_EQ(capital.id(), "com.vendor.capital ");
    EXPECT_EQ(capital.state, "Terminated");
    // A capital Terminated is not stale, and the row still counts as active.
    EXPECT_FALSE(capital.isStale());
    EXPECT_TRUE(capital.active);

    EXPECT_EQ(extensions[3].kind(), "driver extension");
    EXPECT_EQ(extensions[3].state, "activated waiting for user");
}

TEST(SystemExtensionList, StaleStatesAndEmptyInput) {
    EXPECT_TRUE(SystemExtensionList::parse("").empty());
    // isStale reads only the state text: the phrase "waiting to uninstall" marks a record stale,
    // while Terminated and Uninstalling do not.
    const struct {
        const char* state;
        bool stale;
    } cases[] = {
        {"activated enabled", false},
        {"terminated waiting to uninstall on reboot", true},
        {"activated waiting to uninstall", true},
        {"Terminated", false},
        {"Uninstalling", false},
    };
    for (const auto& c : cases) {
        SystemExtensionInfo info;
        info.state = c.state;
        EXPECT_EQ(info.isStale(), c.stale) << c.state;
    }
}

TEST(VPNList, ReadsServiceLines) {
    // The fixture holds three well-formed service lines among lines of other shapes.
    const auto services = VPNList::parse(fixtures::fixtureText("vpns.txt"));
    ASSERT_EQ(services.size(), 3u);

    EXPECT_EQ(services[0], (VPNService{"5F5E5D5C-5B5A-4959-8857-565554535251", "Office", "Connected",
                                       "VPN:com.corp.vpn", true}));
    EXPECT_TRUE(services[0].isConnected());

    // Lower-case identifier stored in upper case; the name runs from the
    // first to the last double quote; trailing blanks after the type.
    EXPECT_EQ(services[1], (VPNService{"A1A2A3A4-B1B2-C1C2-D1D2-E1E2E3E4E5E6", "Home \"quoted\" Link",
                                       "Disconnected", "PPP:L2TP", false}));
    EXPECT_FALSE(services[1].isConnected());

    EXPECT_EQ(services[2].kind, "");
    EXPECT_EQ(services[2].state, "Connecting");
    // Enabled can be true while the state is Connecting; isConnected looks only at the state.
    EXPECT_TRUE(services[2].enabled);
    EXPECT_FALSE(services[2].isConnected());
}

TEST(VPNList, SkipsLinesOfOtherShapes) {
    EXPECT_TRUE(VPNList::parse("").empty());
    // A line without a quoted name or with an id that is not a UUID is skipped.
    EXPECT_TRUE(VPNList::parse("(Connected) 5F5E5D5C-5B5A-4959-8857-565554535251 no name [VPN]\n").empty());
    EXPECT_TRUE(VPNList::parse("(Connected) not-a-uuid \"Name\" [VPN]\n").empty());
    // A state must be letters and spaces in parentheses right before the id.
    EXPECT_TRUE(VPNList::parse("(Con-nected) 5F5E5D5C-5B5A-4959-8857-565554535251 \"N\"\n").empty());

    // Leading blanks, a lower-case state and a CRLF ending are accepted; the state still counts as
    // connected and the id is stored in upper case.
    const auto lower = VPNList::parse("  (connected) 5f5e5d5c-5b5a-4959-8857-565554535251 \"N\"\r\n");
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_TRUE(lower[0].isConnected());
    EXPECT_EQ(lower[0].id, "5F5E5D5C-5B5A-4959-8857-565554535251");
}
