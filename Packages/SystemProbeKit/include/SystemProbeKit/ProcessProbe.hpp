#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "SystemProbeKit/Json.hpp"
#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

struct RunningProcess {
    std::int32_t pid = 0;
    std::string name;                 // the kernel's name (the executable's file name where the kernel cut it short), or "pid <id>"
    std::optional<std::string> path;  // the executable
    std::uint64_t memoryBytes = 0;    // resident set size
    // CPU time over the sampling interval as a share of that time, per core
    // (two busy cores show 200); absent when it cannot be computed.
    std::optional<double> cpuPercent;

    std::int32_t id() const { return pid; }

    Json toJson() const;
    static RunningProcess fromJson(const Json& json);
    bool operator==(const RunningProcess&) const = default;
};

struct TopProcesses {
    std::vector<RunningProcess> byMemory;
    std::vector<RunningProcess> byCPU;
};

namespace ProcessProbe {

// One process at one moment.
struct Reading {
    std::int32_t pid = 0;
    RunningProcess process;            // cpuPercent absent
    std::uint64_t cpuNanoseconds = 0;  // user plus system time so far
    std::uint64_t startTicks = 0;      // start time since boot; tells a reused id apart
};

// Where `sample` gets its readings and its clock from. The default reads the
// live /proc and the boot-time clock, which keeps counting while suspended.
struct SampleSource {
    std::function<std::vector<Reading>()> read;
    std::function<std::chrono::nanoseconds()> now;

    static SampleSource of(const SystemRoot& root = SystemRoot::live());
};

// Every process under /proc in ascending id order; a process whose usage
// cannot be read (it ended, or it is hidden) is left out.
std::vector<Reading> readAll(const SystemRoot& root = SystemRoot::live());

// The second readings with their CPU percentages over `elapsedSeconds`, the
// time that really passed between the readings. A process that started in
// between, or whose id now belongs to another process, gets none.
std::vector<RunningProcess> compare(const std::vector<Reading>& first, const std::vector<Reading>& second,
                                    double elapsedSeconds);

// Two readings `interval` apart. A zero or negative interval gives no CPU
// percentages; a cancelled wait takes the second reading at once.
asio::awaitable<std::vector<RunningProcess>> sample(std::chrono::nanoseconds interval,
                                                    SampleSource source = SampleSource::of());

// The first `limit` (not negative) processes by memory and by CPU, each
// sorted largest first, keeping the listing order among equals.
TopProcesses rank(const std::vector<RunningProcess>& all, std::int64_t limit);

asio::awaitable<TopProcesses> top(std::int64_t limit, std::chrono::nanoseconds interval,
                                  SampleSource source = SampleSource::of());

} // namespace ProcessProbe

} // namespace tervanquil::probe
