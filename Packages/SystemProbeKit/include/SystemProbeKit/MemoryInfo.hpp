/*
 * Declares the memory pressure levels, their text and kernel-level conversions, and the MemoryInfo
 * value: raw byte counts, two derived sums, a reader that goes through a SystemRoot, and a JSON
 * round trip.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "SystemProbeKit/Json.hpp"
#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

enum class MemoryPressure { normal, warning, critical, unknown };

std::string_view toText(MemoryPressure pressure);
std::optional<MemoryPressure> memoryPressureFromText(std::string_view text);
// The kernel's levels: 1 normal, 2 warning, 4 critical; anything else unknown.
MemoryPressure memoryPressureFromLevel(std::optional<std::int64_t> level);

// Physical memory, page use, swap and pressure at the moment of the call.
struct MemoryInfo {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t activeBytes = 0;
    std::uint64_t inactiveBytes = 0;
    std::uint64_t wiredBytes = 0;
    std::uint64_t compressedBytes = 0;
    std::uint64_t swapUsedBytes = 0;
    std::uint64_t swapTotalBytes = 0;
    MemoryPressure pressure = MemoryPressure::unknown;

    // Inactive pages are counted with free ones as available; the sum is formed on every call
    // rather than stored.
    std::uint64_t availableBytes() const { return freeBytes + inactiveBytes; }
    // Inactive pages count toward availableBytes instead, so usedBytes plus availableBytes need
    // not equal totalBytes.
    std::uint64_t usedBytes() const { return activeBytes + wiredBytes + compressedBytes; }

    static MemoryInfo current(const SystemRoot& root = SystemRoot::live());

    Json toJson() const;
    static MemoryInfo fromJson(const Json& json);
    bool operator==(const MemoryInfo&) const = default;
};

} // namespace tervanquil::probe
