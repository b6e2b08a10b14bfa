/*
 * MemoryInfo::current reads a fixture or temporary tree and turns page counts, kilobyte totals and
 * the pressure source into byte fields and one MemoryPressure value. The checks cover one filled
 * machine, trees with parts absent, the live machine and each pressure mapping. The JSON form
 * stores only the raw fields, and decoding it gives back an equal value. Pressure comes either
 * from a numeric level or from the stall averages in /proc/pressure/memory.
 */
#include "SystemProbeKit/MemoryInfo.hpp"

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using tervanquil::probe::testing::fixture;
using tervanquil::probe::testing::TempTree;

TEST(MemoryInfo, PagesTimesThePageSize) {
    // A fixture tree has no page size behind it, so the stated 16384 applies.
    const std::uint64_t page = 16384;
    const auto memory = MemoryInfo::current(fixture("laptop"));
    // Total and swap are kilobyte figures scaled by 1024, so they do not depend on the page size.
    EXPECT_EQ(memory.totalBytes, 16252928ull * 1024);
    EXPECT_EQ(memory.freeBytes, 1000 * page);
    EXPECT_EQ(memory.activeBytes, 500 * page);
    EXPECT_EQ(memory.inactiveBytes, 70 * page);
    EXPECT_EQ(memory.wiredBytes, 20 * page);
    EXPECT_EQ(memory.compressedBytes, 7 * page);
    EXPECT_EQ(memory.swapTotalBytes, 2097148ull * 1024);
    // Swap used is total minus free, both in kilobytes: (2097148 - 1572860) * 1024.
    EXPECT_EQ(memory.swapUsedBytes, (2097148ull - 1572860) * 1024);
    EXPECT_EQ(memory.pressure, MemoryPressure::warning);
    // Available is free plus inactive pages, 1000 + 70 = 1070.
    EXPECT_EQ(memory.availableBytes(), 1070 * page);
    // Used is active plus wired plus compressed pages, 500 + 20 + 7 = 527. Inactive and free pages
    // are not counted.
    EXPECT_EQ(memory.usedBytes(), 527 * page);

    const auto json = memory.toJson();
    // The derived totals are computed on demand and are not stored, yet the round trip below still
    // compares equal.
    EXPECT_FALSE(json.contains("availableBytes"));
    EXPECT_FALSE(json.contains("usedBytes"));
    EXPECT_EQ(json["pressure"], "warning");
    EXPECT_EQ(MemoryInfo::fromJson(Json::parse(json.dump())), memory);
}

TEST(MemoryInfo, MissingStatisticsLeaveTheRestFilled) {
    const auto server = MemoryInfo::current(fixture("server"));
    // The server tree has no page statistics, so all five page counts stay zero while total, swap
    // and pressure are still read.
    EXPECT_EQ(server.freeBytes + server.activeBytes + server.inactiveBytes + server.wiredBytes + server.compressedBytes, 0u);
    EXPECT_EQ(server.totalBytes, 8000000ull * 1024);
    EXPECT_EQ(server.swapTotalBytes, 0u);
    EXPECT_EQ(server.swapUsedBytes, 0u);
    EXPECT_EQ(server.pressure, MemoryPressure::critical);

    // A tree with nothing readable gives a value equal to the default-constructed one.
    EXPECT_EQ(MemoryInfo::current(fixture("empty")), MemoryInfo{});
}

TEST(MemoryInfo, LiveMachineHasMemory) {
    const auto memory = MemoryInfo::current();
    EXPECT_GT(memory.totalBytes, 0u);
    EXPECT_GT(memory.freeBytes + memory.activeBytes + memory.inactiveBytes, 0u);
}

TEST(MemoryPressure, LevelsAndStallThresholds) {
    const std::pair<std::optional<std::int64_t>, MemoryPressure> levels[] = {
        {1, MemoryPressure::normal},  {2, MemoryPressure::warning},  {4, MemoryPressure::critical},
        {0, MemoryPressure::unknown}, {3, MemoryPressure::unknown},  {5, MemoryPressure::unknown},
        {std::nullopt, MemoryPressure::unknown},
    };
    // Only levels 1, 2 and 4 have a meaning. Neighbouring numbers and an absent level give
    // unknown.
    for (const auto& [level, pressure] : levels) EXPECT_EQ(memoryPressureFromLevel(level), pressure);

    struct Case { const char* file; MemoryPressure expected; };
    const Case stalls[] = {
        {"some avg10=9.99 avg60=0 avg300=0 total=0\nfull avg10=9.99 avg60=0 avg300=0 total=0\n", MemoryPressure::normal},
        {"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 avg300=0 total=0\n", MemoryPressure::warning},
        {"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=10.00 avg60=0 avg300=0 total=0\n", MemoryPressure::critical},
        {"some avg10=3.00 avg60=0 avg300=0 total=0\n", MemoryPressure::normal},  // older kernels lack "full"
        {"garbage\n", MemoryPressure::unknown},
    };
    // Each stall case gets its own fresh tree holding only the pressure file. The cases place the
    // warning edge at some avg10 of 10.00 (9.99 stays normal) and critical at a full avg10 of
    // 10.00.
    for (const auto& c : stalls) {
        TempTree tree;
        tree.write("/proc/pressure/memory", c.file);
        EXPECT_EQ(MemoryInfo::current(tree.root()).pressure, c.expected) << c.file;
    }

    EXPECT_EQ(memoryPressureFromText("critical"), MemoryPressure::critical);
    // Parsing the text is case-sensitive, so a capitalised name gives no value.
    EXPECT_FALSE(memoryPressureFromText("Critical"));
}
