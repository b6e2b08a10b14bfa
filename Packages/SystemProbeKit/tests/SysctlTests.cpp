/*
 * Sysctl reads named kernel values either through a SysctlSource callable or from a tree, which
 * answers the probes' names from /proc and /sys files. value<T> needs the byte count to match the
 * type exactly. integer accepts four or eight bytes as signed. string stops at the first zero byte
 * and repairs invalid UTF-8 through fromCBuffer. The fake kernel below supplies byte blobs of
 * chosen sizes and contents to exercise those rules.
 */
#include "SystemProbeKit/Sysctl.hpp"

#include <map>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using tervanquil::probe::testing::fixture;

namespace {

SysctlSource fakeKernel() {
    // The map is static, so the returned lambda can use it without a capture. std::less<> lets
    // find take a string_view without building a string.
    static const std::map<std::string, SysctlBytes, std::less<>> values = {
        {"two.bytes", {1, 2}},
        {"struct.sixteen", SysctlBytes(16, 7)},
        {"all.ones32", {0xff, 0xff, 0xff, 0xff}},
        {"int64", {0x2a, 0, 0, 0, 0, 0, 0, 0}},
        {"split.string", {'a', 'b', 'c', 0, 'd', 'e', 'f', 0}},
        {"leading.zero", {0, 'x', 0}},
        {"no.terminator", {'h', 'i'}},
        {"bad.utf8", {'o', 0xff, 'k', 0}},
        {"empty", {}},
    };
    return [](std::string_view name) -> std::optional<SysctlBytes> {
        const auto it = values.find(name);
        // An unknown name is absent, as opposed to present but empty.
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(Sysctl, UnknownNamesAreAbsentEverywhere) {
    const auto kernel = fakeKernel();
    EXPECT_FALSE(Sysctl::value<std::int32_t>("no.such.name", kernel));
    EXPECT_FALSE(Sysctl::string("no.such.name", kernel));
    EXPECT_FALSE(Sysctl::integer("no.such.name", kernel));
    EXPECT_FALSE(Sysctl::integer("no.such.name", fixture("empty")));
}

TEST(Sysctl, SizesMustMatchExactly) {
    const auto kernel = fakeKernel();
    // Two and sixteen bytes fit neither integer width, so no value is produced.
    EXPECT_FALSE(Sysctl::integer("two.bytes", kernel));
    EXPECT_FALSE(Sysctl::integer("struct.sixteen", kernel));
    // Four all-ones bytes read as signed give -1.
    EXPECT_EQ(Sysctl::integer("all.ones32", kernel), -1);
    EXPECT_EQ(Sysctl::integer("int64", kernel), 42);
    // Four bytes do not match an eight-byte type, even though they could be widened.
    EXPECT_FALSE(Sysctl::value<std::int64_t>("all.ones32", kernel));
    // The same four bytes read unsigned give the full 32-bit maximum.
    EXPECT_EQ(Sysctl::value<std::uint32_t>("all.ones32", kernel), 0xffffffffu);
}

TEST(Sysctl, StringsStopAtTheFirstZeroByte) {
    const auto kernel = fakeKernel();
    EXPECT_EQ(Sysctl::string("split.string", kernel), "abc");
    // A zero first byte gives a present, empty string.
    EXPECT_EQ(Sysctl::string("leading.zero", kernel), std::optional<std::string>(""));
    // Without a zero byte, the whole buffer is used.
    EXPECT_EQ(Sysctl::string("no.terminator", kernel), "hi");
    EXPECT_EQ(Sysctl::string("bad.utf8", kernel), "o\xEF\xBF\xBDk");
    // A zero-length value is absent, unlike the leading-zero case.
    EXPECT_FALSE(Sysctl::string("empty", kernel));
}

TEST(FromCBuffer, DecodesUtf8AndReplacesInvalidSequences) {
    struct Case { std::string bytes; std::string expected; };
    const Case cases[] = {
        {"", ""},
        {std::string("\0abc", 4), ""},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                   // cut short
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    // Each byte of the overlong and surrogate forms is replaced separately, while a sequence cut
    // off at the end becomes one replacement.
    for (const auto& c : cases) {
        EXPECT_EQ(fromCBuffer(std::span<const char>(c.bytes.data(), c.bytes.size())), c.expected) << c.bytes;
    }
}

TEST(LinuxSysctl, AnswersTheProbesNamesFromTheTree) {
    const auto laptop = fixture("laptop");
    EXPECT_EQ(Sysctl::string("machdep.cpu.brand_string", laptop), "12th Gen Intel(R) Core(TM) i7-1260P");
    EXPECT_EQ(Sysctl::value<std::uint64_t>("hw.memsize", laptop), 16252928ull * 1024);
    EXPECT_EQ(Sysctl::integer("hw.perflevel0.physicalcpu", laptop), 1);  // two threads of one core
    EXPECT_EQ(Sysctl::integer("hw.perflevel1.physicalcpu", laptop), 2);
    EXPECT_EQ(Sysctl::integer("kern.memorystatus_vm_pressure_level", laptop), 2);
    EXPECT_EQ(Sysctl::string("kern.osversion", laptop), "6.1.0-28-amd64");
    // A structured value decodes only when the mapped data fills the struct.
    const auto boot = Sysctl::value<BootTimeval>("kern.boottime", laptop);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->seconds, 1765702800);
    const auto swap = Sysctl::value<XswUsage>("vm.swapusage", laptop);
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->total, 2097148ull * 1024);
    EXPECT_EQ(swap->used, (2097148ull - 1572860) * 1024);
    // A fixture tree has no system calls behind it.
    EXPECT_FALSE(Sysctl::integer("hw.pagesize", laptop));
    // Without a tree, the live system answers, and any real page size is positive.
    EXPECT_GT(Sysctl::integer("hw.pagesize").value_or(0), 0);

    const auto server = fixture("server");
    // The server tree reports level 4, which MemoryInfo maps to critical.
    EXPECT_EQ(Sysctl::integer("kern.memorystatus_vm_pressure_level", server), 4);
    EXPECT_EQ(Sysctl::integer("hw.perflevel0.physicalcpu", server), 2);  // one level, no topology
    // With a single performance level, the second level's name is absent.
    EXPECT_FALSE(Sysctl::integer("hw.perflevel1.physicalcpu", server));
    EXPECT_FALSE(Sysctl::string("hw.model", server));
}

TEST(LinuxSysctl, ArmCoresRankByCapacity) {
    tervanquil::probe::testing::TempTree tree;
    tree.write("/sys/devices/system/cpu/online", "0-5\n");
    // Two cores have the higher capacity. Each CPU gets its own core id on package 0, so every CPU
    // counts as a separate core.
    const int capacity[] = {446, 446, 446, 446, 1024, 1024};
    for (int cpu = 0; cpu < 6; ++cpu) {
        const auto base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        tree.write(base + "/cpu_capacity", std::to_string(capacity[cpu]) + "\n");
        tree.write(base + "/topology/physical_package_id", "0\n");
        tree.write(base + "/topology/core_id", std::to_string(cpu) + "\n");
    }
    // The highest-capacity cores form level 0 (two cores at 1024), and the rest form level 1 (four
    // at 446).
    EXPECT_EQ(Sysctl::integer("hw.perflevel0.physicalcpu", tree.root()), 2);
    EXPECT_EQ(Sysctl::integer("hw.perflevel1.physicalcpu", tree.root()), 4);
}
