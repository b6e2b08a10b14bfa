/*
 * Checks the 32-byte audit token that identifies a process by pid and start time, and optionally
 * by its executable and its parent. It also checks the two /proc parsers the token relies on: one
 * finds a device's file-system type in a mountinfo table, the other finds a process's start time
 * in a stat line. Tokens are built with make, fromBytes or of and read back through accessors. The
 * byte-level test fixes where pid and start time sit in the raw bytes.
 */
#include "Filter/AuditToken.hpp"

#include "ProcFS.hpp"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include <vector>

namespace tervanquil {
namespace {

TEST(AuditToken, PlacesPidAndStartTimeInTheirWords) {
    AuditToken token = AuditToken::make(412, 0x01020304);
    EXPECT_EQ(token.pid(), 412);
    EXPECT_EQ(token.startTime(), 0x01020304u);
    std::int32_t pid = 412;
    // Offsets 20 and 28 are compared byte for byte in host order, so a change to the layout or
    // word order shows here even while the accessors still agree.
    EXPECT_EQ(std::memcmp(token.bytes.data() + 20, &pid, 4), 0);
    std::uint32_t start = 0x01020304;
    EXPECT_EQ(std::memcmp(token.bytes.data() + 28, &start, 4), 0);
    // Only the first byte of each other word is checked; with the two-argument make these stay
    // zero.
    for (std::size_t i : {0, 4, 8, 12, 16, 24}) EXPECT_EQ(token.bytes[i], 0) << i;
    EXPECT_FALSE(token.executable().known());
}

TEST(AuditToken, CarriesTheExecutableAndTheParentBesideTheProcess) {
    const ExecutableId file{0xfe00, 0x1122334455667788ull};
    AuditToken token = AuditToken::make(412, 7, file, 411, 5);
    EXPECT_EQ(token.pid(), 412);
    EXPECT_EQ(token.startTime(), 7u);
    EXPECT_EQ(token.executable(), file);
    EXPECT_EQ(token.parentPid(), 411);
    EXPECT_EQ(token.parentStartTime(), 5u);
    // The same process after it ran another file is another token.
    EXPECT_NE(token, AuditToken::make(412, 7, ExecutableId{0xfe00, 1}, 411, 5));
}

TEST(AuditToken, FromBytesTakesExactly32) {
    std::vector<std::uint8_t> bytes(32, 7);
    // Only the length decides: any content of 32 bytes is taken (here all 7s), while 31 and 33
    // bytes are both refused.
    ASSERT_TRUE(AuditToken::fromBytes(bytes));
    EXPECT_FALSE(AuditToken::fromBytes(std::vector<std::uint8_t>(31)));
    EXPECT_FALSE(AuditToken::fromBytes(std::vector<std::uint8_t>(33)));
}

TEST(AuditToken, OfThisProcessCarriesItsStartTime) {
    auto token = AuditToken::of(getpid());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->pid(), getpid());
    // The start time must match what processStartTime reads for the same pid; pid 0 names no
    // process and gives no token.
    EXPECT_EQ(token->startTime(), processStartTime(getpid()));
    EXPECT_FALSE(AuditToken::of(0));
}

TEST(ProcFS, TheFileSystemOfADeviceComesFromTheMountTable) {
    const std::string table =
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "30 22 0:44 /root /home rw,relatime shared:2 master:7 - btrfs /dev/sda2 rw,subvol=/root\n"
        "41 22 0:52 / /mnt/x rw,nosuid,nodev - fuse.sshfs host:/ rw\n";
    struct Case { dev_t device; std::optional<std::string> type; };
    // Each device is matched against the major:minor in the third field. The type is the field
    // after the lone "-", so any number of optional fields before it is skipped. 0:4 is in no line
    // and gives nullopt.
    const Case cases[] = {
        {makedev(254, 0), "ext4"},
        // Optional fields (shared:, master:) come before the "-".
        {makedev(0, 44), "btrfs"},
        {makedev(0, 52), "fuse.sshfs"},
        {makedev(0, 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcFS::fileSystemOf(table, c.device), c.type) << c.device;
}

TEST(ProcFS, StartTimeIsField22CountedFromTheLastParenthesis) {
    struct Case { const char* stat; std::optional<std::uint32_t> expected; };
    // Parsing starts after the last ")", since a command name may hold ") " itself. 4294967297 is
    // 2^32 + 1, so it truncates to 1. A line too short to reach the field, one with no
    // parenthesis, and one whose field is not all digits each give nullopt.
    const Case cases[] = {
        {"42 (bash) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 8192 100", 12345},
        // A command name with blanks and a ")" of its own.
        {"42 (a) b) c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 777 8192 100", 777},
        // Ticks beyond 32 bits keep their low word.
        {"42 (x) S 1 42 42 0 -1 0 1 0 0 0 0 0 0 0 20 0 1 0 4294967297 1 1", 1},
        {"42 (x) S 1 42", std::nullopt},
        {"no parenthesis at all", std::nullopt},
        {"42 (x) S 1 42 42 0 -1 0 1 0 0 0 0 0 0 0 20 0 1 0 12ab 1 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcFS::parseStartTime(c.stat), c.expected) << c.stat;
}

} // namespace
} // namespace tervanquil
