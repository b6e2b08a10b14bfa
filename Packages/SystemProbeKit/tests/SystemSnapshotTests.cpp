/*
 * Tests that SystemSnapshot, captured from fixture system roots and fixture process lists, writes
 * JSON with sorted keys and whole-second UTC dates in both compact and pretty form, and reads it
 * back unchanged apart from the date's fraction. Further cases cover a process limit of zero on an
 * empty root, values that cannot be encoded, documents that cannot be decoded, and one capture of
 * the real machine.
 */
#include "SystemProbeKit/SystemSnapshot.hpp"

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using namespace std::chrono_literals;
using tervanquil::probe::testing::fixture;
using tervanquil::probe::testing::run;

namespace {

// Both callables are handed to capture; the first returns the same fixture process list every time
// it is called, so every sample sees identical processes.
ProcessProbe::SampleSource fixtureProcesses() {
    return {[] { return ProcessProbe::readAll(fixture("procs-second")); }, [] { return 0ns; }};
}

// Keeps the keys in the parsed object's iteration order, so the comparison below checks their
// order as well as which keys are present.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

} // namespace

TEST(SystemSnapshot, WritesSortedKeysAndWholeSecondDates) {
    auto snapshot = run(SystemSnapshot::capture(2, 0ns, fixture("laptop"), fixtureProcesses()));
    // The 1500 ms fraction must not appear in the output: 1765702800 s + 1.5 s is written as
    // ...:01Z, and decoding it gives exactly 1765702801 s.
    snapshot.capturedAt = std::chrono::system_clock::time_point(1765702800s + 1500ms);
    // Fixed disk numbers give the expected "disk" object below known values.
    snapshot.disk = DiskInfo{"/", 1000, 500};

    const auto compact = snapshot.jsonData(false);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.rfind(R"({"capturedAt":"2025-12-14T09:00:01Z","cpu":{"brand":"12th Gen Intel(R) Core(TM) i7-1260P",)", 0), 0u)
        << compact;
    // The encoder escapes forward slashes, so "/" appears as "\/".
    EXPECT_NE(compact.find(R"("disk":{"availableBytes":500,"totalBytes":1000,"volumePath":"\/"})"), std::string::npos);
    EXPECT_NE(compact.find(R"("bootTime":"2025-12-14T09:00:00Z")"), std::string::npos);
    EXPECT_NE(compact.find(R"("path":"\/usr\/lib\/systemd\/systemd")"), std::string::npos);

    const auto pretty = snapshot.jsonData(true);
    // Pretty output indents by two spaces and writes " : " between a key and its value.
    EXPECT_NE(pretty.find("\n  \"capturedAt\" : \"2025-12-14T09:00:01Z\",\n"), std::string::npos) << pretty;

    for (const auto& text : {compact, pretty}) {
        const auto json = Json::parse(text);
        EXPECT_EQ(keys(json), (std::vector<std::string>{"capturedAt", "cpu", "disk", "memory", "network", "power",
                                                        "system", "thermal", "topByCPU", "topByMemory"}));
        // Same document either way, nested objects in byte order too.
        EXPECT_EQ(writeJson(json, false), compact);
    }

    // Read back, the date has lost its fraction and nothing else.
    const auto decoded = SystemSnapshot::fromJsonData(compact);
    EXPECT_EQ(decoded.capturedAt, std::chrono::system_clock::time_point(1765702801s));
    EXPECT_EQ(decoded.system, snapshot.system);
    EXPECT_EQ(decoded.cpu, snapshot.cpu);
    EXPECT_EQ(decoded.memory, snapshot.memory);
    EXPECT_EQ(decoded.thermal, ThermalState::fair);
    EXPECT_EQ(decoded.power, snapshot.power);
    EXPECT_EQ(decoded.disk, snapshot.disk);
    EXPECT_EQ(decoded.network, snapshot.network);
    EXPECT_EQ(decoded.topByMemory, snapshot.topByMemory);
    EXPECT_EQ(decoded.topByCPU, snapshot.topByCPU);
    EXPECT_EQ(decoded.topByMemory.size(), 2u);
}

TEST(SystemSnapshot, LimitZeroStillSamplesAndWritesEmptyLists) {
    int reads = 0;
    ProcessProbe::SampleSource counting{[&reads] { ++reads; return ProcessProbe::readAll(fixture("procs-second")); },
                                        [] { return 0ns; }};
    const auto snapshot = run(SystemSnapshot::capture(0, 0ns, fixture("empty"), counting));
    // Even with a limit of zero, capture calls the process source twice.
    EXPECT_EQ(reads, 2);
    const auto json = Json::parse(snapshot.jsonData(false));
    EXPECT_EQ(json["topByCPU"], Json::array());
    EXPECT_EQ(json["topByMemory"], Json::array());
    // A machine with nothing readable still gives a complete document.
    EXPECT_EQ(json["thermal"], "unknown");
    // With an empty root, the computer name falls back to "Mac".
    EXPECT_EQ(json["system"]["computerName"], "Mac");
    EXPECT_EQ(json["network"], Json::parse(R"({"dnsSearchDomains":[],"dnsServers":[],"interfaceKinds":[]})"));
}

TEST(SystemSnapshot, EncodingAndDecodingFailures) {
    SystemSnapshot snapshot;
    // An infinite CPU value cannot be written as JSON, so encoding throws instead of producing a
    // document.
    snapshot.topByCPU.push_back({1, "spin", std::nullopt, 0, std::numeric_limits<double>::infinity()});
    EXPECT_THROW(snapshot.jsonData(false), JsonEncodingError);
    snapshot.topByCPU.clear();

    auto json = Json::parse(snapshot.jsonData(false));
    EXPECT_NO_THROW(SystemSnapshot::fromJson(json));
    // Removing any one of these keys makes decoding fail.
    for (const char* key : {"capturedAt", "thermal", "topByCPU", "network"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(SystemSnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    auto fractional = json;
    // Decoding accepts only whole-second dates; a fractional one is rejected.
    fractional["capturedAt"] = "2025-12-14T09:00:01.500Z";
    EXPECT_THROW(SystemSnapshot::fromJson(fractional), JsonDecodingError);
    // Text that is not complete JSON fails as a decoding error.
    EXPECT_THROW(SystemSnapshot::fromJsonData("{"), JsonDecodingError);
}

TEST(SystemSnapshot, LiveMachineSmokeTest) {
    // Captures the real machine with a limit of 5; the size checks below assume it runs at least
    // five processes.
    const auto snapshot = run(SystemSnapshot::capture(5, 50ms));
    const auto decoded = SystemSnapshot::fromJsonData(snapshot.jsonData(true));
    EXPECT_EQ(decoded.topByMemory.size(), 5u);
    EXPECT_EQ(decoded.topByCPU.size(), 5u);
    EXPECT_GT(decoded.memory.totalBytes, 0u);
    EXPECT_GT(decoded.cpu.logicalCores, 0);
    EXPECT_GT(decoded.disk.totalBytes, 0);
    EXPECT_FALSE(decoded.system.osVersion.empty());
    EXPECT_LE(decoded.capturedAt, std::chrono::system_clock::now());
}
