#include "TervanquilCore/Engine/MonotonicClock.hpp"

#include <time.h>

#include <fstream>

namespace tervanquil::MonotonicClock {

namespace {

// The "btime" line of /proc/stat: the boot time in whole seconds since 1970.
std::string readBootTime() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) != 0) continue;
        const std::string digits = line.substr(6);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return "0";
        const auto first = digits.find_first_not_of('0');
        return first == std::string::npos ? "0" : digits.substr(first);
    }
    return "0";
}

} // namespace

double seconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto nanoseconds = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                             static_cast<unsigned long long>(now.tv_nsec);
    return static_cast<double>(nanoseconds) / 1e9;
}

const std::string& bootID() {
    static const std::string id = readBootTime();
    return id;
}

} // namespace tervanquil::MonotonicClock
