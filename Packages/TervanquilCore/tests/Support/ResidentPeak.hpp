#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace tervanquil::testing {

// The most this process has had resident since the last reset, in bytes;
// a reset starts again from what is resident now. Nothing where /proc does
// not tell.
inline std::optional<std::int64_t> residentPeak() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

inline bool resetResidentPeak() {
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
}

} // namespace tervanquil::testing
