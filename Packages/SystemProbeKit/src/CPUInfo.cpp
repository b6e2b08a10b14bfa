/*
 * Implements the CPU and thermal probes. CPUInfo::current takes the load average from
 * /proc/loadavg, the brand and per-level core counts from Sysctl::linuxSource, and the logical
 * core count from the sysfs online list, with sysconf as a fallback on the live root only. The
 * thermal functions map states to and from text and levels, and currentThermalState derives a
 * level from the trip points each thermal zone has reached. toJson and fromJson convert each field
 * by name.
 */
#include "SystemProbeKit/HardwareProbes.hpp"

#include <unistd.h>

#include "JsonFields.hpp"
#include "SystemProbeKit/Sysctl.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

CPUInfo CPUInfo::current(const SystemRoot& root) {
    CPUInfo info;
    if (const auto loadavg = root.read("/proc/loadavg")) {
        const auto parts = text::fields(*loadavg);
        std::vector<double> samples;
        for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
            const auto value = text::decimal(parts[i]);
            if (!value) break;
            samples.push_back(*value);
        }
        // The load average is kept only when all three values parse, so "0.52 0.48 abc" or a
        // two-field file leaves the list empty rather than partial.
        if (samples.size() == 3) info.loadAverage = samples;
    }
    const auto sysctl = Sysctl::linuxSource(root);
    // A name the source does not answer gives an empty brand or zero cores.
    info.brand = Sysctl::string("machdep.cpu.brand_string", sysctl).value_or("");
    info.performanceCores = Sysctl::integer("hw.perflevel0.physicalcpu", sysctl).value_or(0);
    info.efficiencyCores = Sysctl::integer("hw.perflevel1.physicalcpu", sysctl).value_or(0);

    const auto online = root.read("/sys/devices/system/cpu/online");
    // When the online list is unreadable or does not parse, only the live root asks sysconf; a
    // fixture root leaves logicalCores at 0.
    if (const auto cpus = online ? text::cpuList(*online) : std::nullopt) {
        info.logicalCores = static_cast<std::int64_t>(cpus->size());
    } else if (root.isLive()) {
        // sysconf returns -1 on failure, which the max turns into 0.
        info.logicalCores = std::max<long>(0, ::sysconf(_SC_NPROCESSORS_ONLN));
    }
    return info;
}

Json CPUInfo::toJson() const {
    return Json{{"brand", brand},
                {"performanceCores", performanceCores},
                {"efficiencyCores", efficiencyCores},
                {"logicalCores", logicalCores},
                {"loadAverage", loadAverage}};
}

CPUInfo CPUInfo::fromJson(const Json& json) {
    CPUInfo info;
    info.brand = fields::string(json, "brand");
    info.performanceCores = fields::integer(json, "performanceCores");
    info.efficiencyCores = fields::integer(json, "efficiencyCores");
    info.logicalCores = fields::integer(json, "logicalCores");
    const auto& load = fields::member(json, "loadAverage");
    // loadAverage must be an array whose every element is a number; any other shape is handed to
    // fields::wrongType.
    if (!load.is_array()) fields::wrongType("loadAverage", "a list");
    for (const auto& sample : load) {
        if (!sample.is_number()) fields::wrongType("loadAverage", "a list of numbers");
        info.loadAverage.push_back(sample.get<double>());
    }
    return info;
}

std::string_view toText(ThermalState state) {
    switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
    case ThermalState::unknown: break;
    }
    return "unknown";
}

std::optional<ThermalState> thermalStateFromText(std::string_view text) {
    // The loop includes unknown, so the text "unknown" reads back as that state, while any
    // unmatched text gives absent.
    for (auto state : {ThermalState::nominal, ThermalState::fair, ThermalState::serious, ThermalState::critical,
                       ThermalState::unknown}) {
        if (toText(state) == text) return state;
    }
    return std::nullopt;
}

ThermalState thermalStateFromLevel(int level) {
    switch (level) {
    case 0: return ThermalState::nominal;
    case 1: return ThermalState::fair;
    case 2: return ThermalState::serious;
    case 3: return ThermalState::critical;
    default: return ThermalState::unknown;
    }
}

// The hottest thermal zone decides: reaching a "passive" trip point (the
// kernel starts throttling) is fair, "hot" is serious and "critical" (the
// kernel shuts down beyond it) is critical; "active" trips only start fans.
// Without any readable zone the state is unknown.
ThermalState currentThermalState(const SystemRoot& root) {
    // Starting at -1, below every zone level, lets a machine with no readable zone map to unknown;
    // one readable zone with no trip reached gives 0, nominal.
    int level = -1;
    for (const auto& zone : root.list("/sys/class/thermal")) {
        // Only entries whose names begin with thermal_zone are read; every other entry is skipped.
        if (zone.rfind("thermal_zone", 0) != 0) continue;
        const auto base = "/sys/class/thermal/" + zone + "/";
        const auto tempText = root.read(base + "temp");
        const auto temp = tempText ? text::number<long>(*tempText) : std::nullopt;
        if (!temp) continue;
        int zoneLevel = 0;
        // Trip points are read in index order until the first missing type file, at most 64 per
        // zone.
        for (int trip = 0; trip < 64; ++trip) {
            const auto prefix = base + "trip_point_" + std::to_string(trip) + "_";
            const auto type = root.read(prefix + "type");
            if (!type) break;
            const auto tripTempText = root.read(prefix + "temp");
            const auto tripTemp = tripTempText ? text::number<long>(*tripTempText) : std::nullopt;
            // A trip with an unreadable or non-positive temperature is ignored. A trip counts once
            // the zone is at or above it: at 85000 with passive at 80000 and critical at 105000,
            // the zone is level 1, fair.
            if (!tripTemp || *tripTemp <= 0 || *temp < *tripTemp) continue;
            const auto kind = text::trim(*type);
            if (kind == "passive") zoneLevel = std::max(zoneLevel, 1);
            else if (kind == "hot") zoneLevel = std::max(zoneLevel, 2);
            else if (kind == "critical") zoneLevel = std::max(zoneLevel, 3);
        }
        // The hottest zone wins: zones at levels 1 and 3 give critical.
        level = std::max(level, zoneLevel);
    }
    return thermalStateFromLevel(level);
}

} // namespace tervanquil::probe
