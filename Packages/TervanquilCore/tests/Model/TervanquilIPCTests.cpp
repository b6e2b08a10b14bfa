/*
 * Checks the fixed IPC constants: the mach service name is the prefix, a dot and the given build
 * text, kept even when that text is empty; the client code-signing requirement; the data
 * directory; compact, unsorted encoder output; and the core log category.
 */
#include "TervanquilCore/Base/CoreLog.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(TervanquilIPC, ServiceNameIsPrefixDotBuild) {
    EXPECT_EQ(TervanquilIPC::machService("1"), "T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc.1");
    EXPECT_EQ(TervanquilIPC::machService(""), "T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc.");
    EXPECT_EQ(TervanquilIPC::appRequirement,
              "anchor apple generic and identifier \"com.kestrelmoor.tervanquil\" and certificate "
              "leaf[subject.OU] = \"T4VQ8N2KXM\"");
    EXPECT_EQ(TervanquilIPC::dataDirectory(), std::filesystem::path("/var/lib/tervanquil/"));
    EXPECT_FALSE(TervanquilIPC::encoder().options().pretty);
    EXPECT_FALSE(TervanquilIPC::encoder().options().sortedKeys);
    EXPECT_EQ(TervanquilCore::log().category, "core");
}

} // namespace
} // namespace tervanquil
