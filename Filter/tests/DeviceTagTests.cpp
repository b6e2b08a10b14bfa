/*
 * Tests deviceTag, which turns a machine ID into an eight-character uppercase hexadecimal tag, and
 * hardwareTag, which reads the ID from a file. The tag must repeat for the same ID and differ when
 * one character of the ID changes. It must not simply be the ID's first eight characters.
 */
#include "Filter/DeviceTag.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tervanquil {
namespace {

TEST(DeviceTag, IsAKeyedHashOfTheMachineIDNeverTheIDItself) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    std::string tag = deviceTag(id);
    EXPECT_EQ(tag.size(), 8u);
    EXPECT_EQ(tag.find_first_not_of("0123456789ABCDEF"), std::string::npos) << tag;
    EXPECT_NE(tag, "01234567");
    EXPECT_EQ(deviceTag(id), tag);                                   // stable
    EXPECT_NE(deviceTag("0123456789abcdef0123456789abcdee"), tag);  // and distinct
}

TEST(DeviceTag, WithoutAMachineIDTheTagIsUnknown) {
    // Absent, empty, "uninitialized" and uppercase-hex IDs all map to "UNKNOWN0".
    for (std::optional<std::string_view> id : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                               std::optional<std::string_view>{"uninitialized"},
                                               std::optional<std::string_view>{"0123456789ABCDEF0123456789ABCDEF"}}) {
        EXPECT_EQ(deviceTag(id), "UNKNOWN0") << id.value_or("(absent)");
    }
}

TEST(DeviceTag, ReadsTheMachineIDFile) {
    testing::TempDir dir;
    const std::string id = "fedcba9876543210fedcba9876543210";
    // The file ends in a newline, yet its tag must equal the tag of the bare ID.
    std::ofstream(dir.path() / "machine-id") << id << "\n";
    EXPECT_EQ(hardwareTag(dir.path() / "machine-id"), deviceTag(id));
    // A file that cannot be read gives the same "UNKNOWN0" as an absent ID.
    EXPECT_EQ(hardwareTag(dir.path() / "missing"), "UNKNOWN0");
}

} // namespace
} // namespace tervanquil
