#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "SystemProbeKit/HardwareProbes.hpp"
#include "SystemProbeKit/Json.hpp"
#include "SystemProbeKit/MemoryInfo.hpp"
#include "SystemProbeKit/NetworkSnapshot.hpp"
#include "SystemProbeKit/ProcessProbe.hpp"
#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

// The machine at one moment: the process lists describe the sampling
// interval before `capturedAt`, every other part the moment just after it.
struct SystemSnapshot {
    std::chrono::system_clock::time_point capturedAt;
    SystemIdentity system;
    CPUInfo cpu;
    MemoryInfo memory;
    ThermalState thermal = ThermalState::unknown;
    PowerInfo power;
    DiskInfo disk;
    NetworkSnapshot network;
    std::vector<RunningProcess> topByMemory;
    std::vector<RunningProcess> topByCPU;

    // `topProcessCount` must not be negative. The processes are sampled from
    // `processes`; everything else is read through `root`.
    static asio::awaitable<SystemSnapshot> capture(std::int64_t topProcessCount,
                                                   std::chrono::nanoseconds processSampleInterval,
                                                   SystemRoot root = SystemRoot::live(),
                                                   ProcessProbe::SampleSource processes = ProcessProbe::SampleSource::of());

    // UTF-8 JSON with sorted keys and whole-second UTC dates; throws
    // JsonEncodingError for a value JSON cannot hold (a non-finite number).
    std::string jsonData(bool prettyPrinted) const;
    Json toJson() const;

    // Reads a document written by jsonData; throws JsonDecodingError.
    static SystemSnapshot fromJsonData(const std::string& data);
    static SystemSnapshot fromJson(const Json& json);
};

} // namespace tervanquil::probe
