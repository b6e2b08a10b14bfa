/*
 * Supplies uptime seconds from the orv time source and a boot identifier that is read once per
 * process and cached. When the kernel's boot_id text is missing or malformed, a random "process-"
 * identifier of 32 hex digits stands in, so the ID then differs for each process.
 */
#include "TervanquilCore/Engine/MonotonicClock.hpp"

#include <OrvCore/TimeSource.hpp>

#include <fstream>
#include <iterator>
#include <random>

namespace tervanquil::MonotonicClock {

namespace {

std::string readBootID() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (auto id = bootIDFrom(text); !id.empty()) return id;
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "process-";
    for (int i = 0; i < 32; ++i) id += hex[random() & 0xF];
    return id;
}

} // namespace

// Accepts only 36 lowercase hex characters with dashes at 8, 13, 18 and 23, after dropping one
// trailing newline; uppercase gives an empty result.
std::string bootIDFrom(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != 36) return {};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return std::string(text);
}

double seconds() { return orv::systemTime()->uptime(); }

const std::string& bootID() {
    static const std::string id = readBootID();
    return id;
}

} // namespace tervanquil::MonotonicClock
