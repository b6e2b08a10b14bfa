/*
 * Checks which flows Lifeline::covers exempts, by building a process per case and wrapping it in a
 * flow with a default destination.
 */
#include "TervanquilCore/Engine/Lifeline.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// Only a platform-signed process whose signing identifier matches a listed one exactly, case
// included, is covered; the same text given in the second argument instead of as the signing
// identifier does not count.
TEST(Lifeline, CoversOnlyPlatformSignedListedSigningIdentifiers) {
    struct Case {
        ProcessIdentity process;
        bool expected;
    };
    const Case cases[] = {
        {process("/x", {}, "com.apple.trustd", {}, true), true},
        {process("/x", {}, "com.apple.mDNSResponder", {}, true), true},
        {process("/x", {}, "com.apple.trustd", {}, false), false},
        {process("/x", {}, {}, {}, true), false},
        {process("/x", {}, "com.apple.Trustd", {}, true), false},
        {process("/x", "com.apple.mdmclient", {}, {}, true), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Lifeline::covers(flow(Destination(), c.process)), c.expected);
    // Pins the length of the listed identifiers, so adding or removing one must update this test.
    EXPECT_EQ(Lifeline::signingIDs().size(), 5u);
}

} // namespace
} // namespace tervanquil
