/*
 * Checks the CPU, thermal, power, disk and identity probes against the named fixtures "laptop",
 * "server" and "empty" and against TempTree file trees. The tests cover parsed values, fallbacks
 * when files are missing or malformed, UTF-8 repair and JSON round trips. Table-driven tests build
 * a fresh TempTree for each case, so a case sees only the files it writes. Only the disk test
 * reads the real filesystem.
 */
#include "SystemProbeKit/HardwareProbes.hpp"

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using tervanquil::probe::testing::fixture;
using tervanquil::probe::testing::TempTree;

TEST(CPUInfo, ReadsBrandCoresAndLoad) {
    // The laptop fixture is expected to give one performance and two efficiency cores among four
    // logical CPUs, and a load list of exactly three samples.
    const auto laptop = CPUInfo::current(fixture("laptop"));
    EXPECT_EQ(laptop.brand, "12th Gen Intel(R) Core(TM) i7-1260P");
    EXPECT_EQ(laptop.performanceCores, 1);
    EXPECT_EQ(laptop.efficiencyCores, 2);
    EXPECT_EQ(laptop.logicalCores, 4);
    EXPECT_EQ(laptop.loadAverage, (std::vector<double>{0.52, 0.48, 1.25}));

    // Two load samples are not three: the list stays empty.
    const auto server = CPUInfo::current(fixture("server"));
    EXPECT_TRUE(server.loadAverage.empty());
    EXPECT_EQ(server.efficiencyCores, 0);

    const auto nothing = CPUInfo::current(fixture("empty"));
    // With no files at all, every field must equal its default-constructed value.
    EXPECT_EQ(nothing, CPUInfo{});
}

TEST(ThermalState, HottestZoneDecidesAndTextsMatchExactly) {
    EXPECT_EQ(currentThermalState(fixture("laptop")), ThermalState::fair);
    EXPECT_EQ(currentThermalState(fixture("empty")), ThermalState::unknown);

    TempTree tree;
    // A zone whose temperature exceeds its critical trip point must report critical.
    tree.write("/sys/class/thermal/thermal_zone0/temp", "106000\n")
        .write("/sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n")
        .write("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "105000\n");
    EXPECT_EQ(currentThermalState(tree.root()), ThermalState::critical);

    EXPECT_EQ(thermalStateFromLevel(2), ThermalState::serious);
    // Levels outside the known range map to unknown, and text matching is case-sensitive.
    EXPECT_EQ(thermalStateFromLevel(7), ThermalState::unknown);
    EXPECT_EQ(thermalStateFromText("serious"), ThermalState::serious);
    EXPECT_FALSE(thermalStateFromText("Serious"));
}

TEST(PowerInfo, LaptopOnBattery) {
    const auto power = PowerInfo::current(fixture("laptop"));
    EXPECT_FALSE(power.onAC);
    ASSERT_TRUE(power.batteryPercent);
    // The expected percent is the unrounded ratio, so any rounding in the probe fails this check;
    // 4920000 also matches maxCapacitymAh 4920.
    EXPECT_DOUBLE_EQ(*power.batteryPercent, 4100000.0 / 4920000.0 * 100.0);
    EXPECT_EQ(power.isCharging, false);
    EXPECT_TRUE(power.lowPowerMode);
    ASSERT_TRUE(power.battery);
    EXPECT_EQ(power.battery->designCapacitymAh, 5000);
    EXPECT_EQ(power.battery->maxCapacitymAh, 4920);
    EXPECT_EQ(power.battery->cycleCount, 0);  // not reported
    EXPECT_EQ(power.battery->temperatureCelsius, 30.5);
}

TEST(PowerInfo, MachinesWithoutBattery) {
    for (const char* name : {"server", "empty"}) {
        const auto power = PowerInfo::current(fixture(name));
        EXPECT_TRUE(power.onAC) << name;
        EXPECT_FALSE(power.batteryPercent) << name;
        EXPECT_FALSE(power.isCharging) << name;
        EXPECT_FALSE(power.battery) << name;
        EXPECT_FALSE(power.lowPowerMode) << name;
        EXPECT_FALSE(BatteryHealth::current(fixture(name))) << name;
        // Each absent optional is omitted, leaving exactly these two keys.
        EXPECT_EQ(power.toJson(), (Json{{"onAC", true}, {"lowPowerMode", false}})) << name;
    }
}

TEST(PowerInfo, BatteryVariants) {
    const std::string bat = "/sys/class/power_supply/BAT1/";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<double> percent;
        std::optional<bool> charging;
        std::optional<BatteryHealth> health;
    };
    // Each case writes only the type file plus its own files under BAT1.
    const Case cases[] = {
        {"design capacity but no full capacity",
         {{"charge_full_design", "5000000"}, {"charge_now", "1"}, {"status", "Charging"}},
         std::nullopt, std::nullopt, std::nullopt},
        {"energy figures through the design voltage",
         {{"energy_full_design", "57000000"}, {"energy_full", "45600000"}, {"energy_now", "22800000"},
          {"voltage_min_design", "11400000"}, {"cycle_count", "123"}, {"status", "Charging"}},
         50.0, true, BatteryHealth{123, 5000, 4000, std::nullopt}},
        {"a charge value that is no integer falls back to energy",
         {{"charge_full_design", "unknown"}, {"energy_full_design", "57000000"}, {"charge_full", "4200000"},
          {"voltage_min_design", "11400000"}, {"capacity", "40"}},
         40.0, std::nullopt, BatteryHealth{0, 5000, 4200, std::nullopt}},
        {"a full capacity of 0 is skipped",
         {{"charge_full_design", "5000000"}, {"charge_full", "0"}, {"charge_now", "0"}, {"status", "Full"}},
         std::nullopt, std::nullopt, BatteryHealth{0, 5000, 0, std::nullopt}},
    };
    // The expected figures are ratios of the given values. In the second case, 57000000 / 11400000
    // = 5 and 45600000 / 11400000 = 4 match 5000 and 4000 mAh, and 22800000 / 45600000 gives 50 %.
    // In the third, charge_full gives 4200 mAh, the design figure falls back to energy (5000), and
    // 40 % equals the capacity file. In the fourth, a full capacity of 0 yields no percent but
    // keeps the health record.
    for (const auto& c : cases) {
        TempTree tree;
        tree.write(bat + "type", "Battery\n");
        for (const auto& [file, content] : c.files) tree.write(bat + file, content + "\n");
        const auto power = PowerInfo::current(tree.root());
        EXPECT_EQ(power.batteryPercent, c.percent) << c.what;
        EXPECT_EQ(power.isCharging, c.charging) << c.what;
        EXPECT_EQ(power.battery, c.health) << c.what;
    }
}

// 4200 / 4000 gives 105 with no clamp to 100, and a design capacity of 0 gives 0 instead of
// dividing.
TEST(BatteryHealth, HealthPercentIsNeitherRoundedNorClamped) {
    EXPECT_EQ((BatteryHealth{0, 0, 4200, std::nullopt}).healthPercent(), 0);
    EXPECT_DOUBLE_EQ((BatteryHealth{0, 4000, 4200, std::nullopt}).healthPercent(), 105);
    EXPECT_EQ((BatteryHealth{3, 4000, 4200, 30.55}).toJson(),
              (Json{{"cycleCount", 3}, {"designCapacitymAh", 4000}, {"maxCapacitymAh", 4200}, {"temperatureCelsius", 30.55}}));
}

TEST(DiskInfo, ReadsTheVolumeOrFallsBackToZero) {
    // This reads the real root filesystem, so only relations between the figures are checked.
    const auto root = DiskInfo::current("/");
    EXPECT_EQ(root.volumePath, "/");
    EXPECT_GT(root.totalBytes, 0);
    EXPECT_LE(root.availableBytes, root.totalBytes);

    const auto missing = DiskInfo::current("/no/such/volume/here");
    // A path that does not exist gives zeros, not an error.
    EXPECT_EQ(missing, (DiskInfo{"/no/such/volume/here", 0, 0}));
}

TEST(SystemIdentity, ReadsTheLaptop) {
    const auto identity = SystemIdentity::current(fixture("laptop"));
    EXPECT_EQ(identity.modelIdentifier, "21CB0012GE");
    EXPECT_EQ(identity.osVersion, "22.4.0");
    EXPECT_EQ(identity.osBuild, "6.1.0-28-amd64");
    EXPECT_EQ(identity.computerName, "Ada's Laptop");
    EXPECT_EQ(identity.serialNumber, "PF3ABCDE");
    EXPECT_EQ(identity.consoleUser, "ada");
    ASSERT_TRUE(identity.bootTime);
    EXPECT_EQ(iso8601(*identity.bootTime), "2025-12-14T09:00:00Z");
    // Uptime is measured against the time passed in, here 90 seconds after boot.
    EXPECT_EQ(identity.uptime(*identity.bootTime + std::chrono::seconds(90)), 90.0);
}

TEST(SystemIdentity, FallsBackWhereValuesAreMissing) {
    const auto server = SystemIdentity::current(fixture("server"));
    EXPECT_EQ(server.computerName, "srv1");  // the kernel's host name
    EXPECT_EQ(server.osVersion, "12.0.0");   // from /usr/lib/os-release
    EXPECT_EQ(server.modelIdentifier, "");
    EXPECT_EQ(server.serialNumber, "");

    const auto nothing = SystemIdentity::current(fixture("empty"));
    EXPECT_EQ(nothing.computerName, "Mac");
    EXPECT_EQ(nothing.osVersion, "0.0.0");
    EXPECT_EQ(nothing.osBuild, "");
    EXPECT_FALSE(nothing.consoleUser);
    EXPECT_FALSE(nothing.bootTime);
    EXPECT_FALSE(nothing.uptime());
    EXPECT_EQ(nothing.toJson(), (Json{{"modelIdentifier", ""}, {"osVersion", "0.0.0"}, {"osBuild", ""},
                                      {"computerName", "Mac"}, {"serialNumber", ""}}));
}

TEST(SystemIdentity, VersionIsPaddedToThreeNumbers) {
    // Missing parts become 0, leading zeros drop, a fourth part is ignored, and text without
    // digits gives 0.0.0.
    const std::pair<const char*, const char*> cases[] = {
        {"14.5", "14.5.0"}, {"12", "12.0.0"}, {"22.04", "22.4.0"}, {"1.2.3.4", "1.2.3"},
        {"", "0.0.0"},      {"rolling", "0.0.0"}, {"3.19.1", "3.19.1"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(SystemIdentity::paddedVersion(input), expected) << input;
}

TEST(SystemIdentity, VersionAsPreciseAsTheDistributionWritesIt) {
    struct Case {
        const char* osRelease;
        std::optional<std::string> debianVersion;
        const char* expected;
    };
    // Traced through continues: "12.11" extends "12". The codename text has no leading digits, so
    // VERSION "22.04.4 ..." is used and pads to 22.4.4. "39 (...)" is not longer than VERSION_ID
    // and keeps 39. "11.9" does not start with "12", and "12.4" starts with "1" but has no dot
    // after it. Without VERSION_ID, nothing counts.
    const Case cases[] = {
        {"ID=debian\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12.11\n", "12.11.0"},
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\n", "bookworm/sid\n", "22.4.4"},
        {"ID=fedora\nVERSION_ID=39\nVERSION=\"39 (Workstation Edition)\"\n", std::nullopt, "39.0.0"},
        // Only a text that continues VERSION_ID is finer: never another release's number.
        {"ID=debian\nVERSION_ID=\"12\"\n", "11.9\n", "12.0.0"},
        {"ID=debian\nVERSION_ID=\"1\"\n", "12.4\n", "1.0.0"},
        {"ID=debian\nVERSION_CODENAME=trixie\n", "trixie/sid\n", "0.0.0"},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("/etc/os-release", c.osRelease);
        if (c.debianVersion) tree.write("/etc/debian_version", *c.debianVersion);
        EXPECT_EQ(SystemIdentity::current(tree.root()).osVersion, c.expected) << c.osRelease;
    }
}

TEST(SystemIdentity, NamesThatAreNotUTF8AreRepaired) {
    // Each invalid byte or truncated sequence becomes one replacement character. In the session
    // user, a byte that is never a valid lead followed by a lone continuation byte gives two.
    TempTree tree;
    tree.write("/etc/machine-info", "PRETTY_HOSTNAME=\"Ada\xFF's \xC3laptop\"\n")
        .write("/sys/class/dmi/id/product_serial", "PF\xFE" "1\n")
        .write("/run/systemd/seats/seat0", "ACTIVE=c1\n")
        .write("/run/systemd/sessions/c1", "USER=b\xC0\xAFob\nCLASS=user\n");
    const auto identity = SystemIdentity::current(tree.root());
    EXPECT_EQ(identity.computerName, "Ada\xEF\xBF\xBD's \xEF\xBF\xBDlaptop");
    EXPECT_EQ(identity.serialNumber, "PF\xEF\xBF\xBD" "1");
    EXPECT_EQ(identity.consoleUser, "b\xEF\xBF\xBD\xEF\xBF\xBDob");
    EXPECT_NO_THROW(writeJson(identity.toJson(), false));

    // The /etc/hostname fallback is repaired as well.
    TempTree plain;
    plain.write("/etc/hostname", "h\xFFst\n");
    EXPECT_EQ(SystemIdentity::current(plain.root()).computerName, "h\xEF\xBF\xBDst");
}

TEST(SystemIdentity, ConsoleUserOnlyForAPersonAtTheSeat) {
    struct Case { const char* active; const char* session; std::optional<std::string> expected; };
    // The last case has no ACTIVE line at all.
    const Case cases[] = {
        {"ACTIVE=c1\n", "USER=bob\nCLASS=user\n", "bob"},
        {"ACTIVE=c1\n", "USER=gdm\nCLASS=greeter\n", std::nullopt},
        {"ACTIVE=c1\n", "USER=loginwindow\nCLASS=user\n", std::nullopt},
        {"ACTIVE=c1\n", "USER=\nCLASS=user\n", std::nullopt},
        {"ACTIVE=../c1\n", "USER=bob\n", std::nullopt},  // never leaves the sessions directory
        {"IS_SEAT0=1\n", "USER=bob\n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("/run/systemd/seats/seat0", c.active).write("/run/systemd/sessions/c1", c.session);
        // The same session one level up gives the "../c1" case a real file to reach, so only the
        // id check keeps it out.
        tree.write("/run/systemd/c1", c.session);
        EXPECT_EQ(SystemIdentity::current(tree.root()).consoleUser, c.expected) << c.active << c.session;
    }
}

TEST(SystemIdentity, JsonRoundTripsAndRejectsMissingKeys) {
    const auto identity = SystemIdentity::current(fixture("laptop"));
    // A decoded identity must compare equal to the original.
    EXPECT_EQ(SystemIdentity::fromJson(identity.toJson()), identity);
    auto json = identity.toJson();
    json.erase("osBuild");
    // A missing required key must throw rather than default to empty.
    EXPECT_THROW(SystemIdentity::fromJson(json), JsonDecodingError);
}
