#pragma once

// Processor, thermal state, power supply and battery, volume size and the
// machine's identity, each read at the moment of the call. Every probe fails
// soft: an unreadable value becomes its stated default or is absent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SystemProbeKit/Json.hpp"
#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

struct CPUInfo {
    std::string brand;
    std::int64_t performanceCores = 0;
    std::int64_t efficiencyCores = 0;
    std::int64_t logicalCores = 0;
    std::vector<double> loadAverage;  // 1-, 5- and 15-minute, or empty

    static CPUInfo current(const SystemRoot& root = SystemRoot::live());

    Json toJson() const;
    static CPUInfo fromJson(const Json& json);
    bool operator==(const CPUInfo&) const = default;
};

enum class ThermalState { nominal, fair, serious, critical, unknown };

std::string_view toText(ThermalState state);
std::optional<ThermalState> thermalStateFromText(std::string_view text);
// 0 to 3 are nominal to critical; anything else is unknown.
ThermalState thermalStateFromLevel(int level);
ThermalState currentThermalState(const SystemRoot& root = SystemRoot::live());

struct BatteryHealth {
    std::int64_t cycleCount = 0;
    std::int64_t designCapacitymAh = 0;
    std::int64_t maxCapacitymAh = 0;
    std::optional<double> temperatureCelsius;

    // Not clamped: a new battery can hold more than its design capacity.
    double healthPercent() const;

    static std::optional<BatteryHealth> current(const SystemRoot& root = SystemRoot::live());

    Json toJson() const;
    static BatteryHealth fromJson(const Json& json);
    bool operator==(const BatteryHealth&) const = default;
};

struct PowerInfo {
    bool onAC = true;
    std::optional<double> batteryPercent;
    std::optional<bool> isCharging;
    std::optional<BatteryHealth> battery;
    bool lowPowerMode = false;

    static PowerInfo current(const SystemRoot& root = SystemRoot::live());

    Json toJson() const;
    static PowerInfo fromJson(const Json& json);
    bool operator==(const PowerInfo&) const = default;
};

struct DiskInfo {
    std::string volumePath;
    std::int64_t totalBytes = 0;
    std::int64_t availableBytes = 0;

    // The volume that holds `volume`, a path on this machine.
    static DiskInfo current(const std::string& volume);

    Json toJson() const;
    static DiskInfo fromJson(const Json& json);
    bool operator==(const DiskInfo&) const = default;
};

struct SystemIdentity {
    std::string modelIdentifier;
    std::string osVersion;  // major.minor.patch, patch always present
    std::string osBuild;
    std::string computerName;
    std::string serialNumber;
    std::optional<std::string> consoleUser;
    std::optional<std::chrono::system_clock::time_point> bootTime;  // whole seconds

    std::optional<double> uptime(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    static SystemIdentity current(const SystemRoot& root = SystemRoot::live());
    // "12" reads as 12.0.0 and "22.04" as 22.4.0; no number gives 0.0.0.
    static std::string paddedVersion(std::string_view versionId);

    Json toJson() const;
    static SystemIdentity fromJson(const Json& json);
    bool operator==(const SystemIdentity&) const = default;
};

} // namespace tervanquil::probe
