#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe {

// The raw bytes of one named kernel value, exactly as long as the value is.
using SysctlBytes = std::vector<unsigned char>;
// Answers a name with its bytes, or absent for a name it does not know.
using SysctlSource = std::function<std::optional<SysctlBytes>(std::string_view name)>;

// The kernel's `xsw_usage` record: swap total, available and used bytes.
struct XswUsage {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t used = 0;
    std::uint32_t pageSize = 0;
    std::uint8_t encrypted = 0;
    std::uint8_t padding[3] = {};
};
static_assert(sizeof(XswUsage) == 32);

// The kernel's boot time record (`timeval`).
struct BootTimeval {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
};
static_assert(sizeof(BootTimeval) == 16);

// Named kernel values. Linux has no `sysctlbyname`, so `linuxSource` answers
// the names the probes use from their Linux sources, with the sizes the names
// have elsewhere: 4-byte core counts and pressure level, 8-byte sizes, a
// 16-byte boot time, a 32-byte swap record and NUL-terminated strings.
namespace Sysctl {

SysctlSource linuxSource(const SystemRoot& root = SystemRoot::live());

// Exactly sizeof(T) bytes or absent: a value of another size is not guessed at.
template <class T>
std::optional<T> value(std::string_view name, const SysctlSource& source) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto bytes = source(name);
    if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
    T result;
    std::memcpy(&result, bytes->data(), sizeof(T));
    return result;
}

template <class T>
std::optional<T> value(std::string_view name, const SystemRoot& root = SystemRoot::live()) {
    return value<T>(name, linuxSource(root));
}

std::optional<std::string> string(std::string_view name, const SysctlSource& source);
std::optional<std::string> string(std::string_view name, const SystemRoot& root = SystemRoot::live());

std::optional<std::int64_t> integer(std::string_view name, const SysctlSource& source);
std::optional<std::int64_t> integer(std::string_view name, const SystemRoot& root = SystemRoot::live());

} // namespace Sysctl

// The text before the first zero byte, with invalid UTF-8 replaced by U+FFFD.
std::string fromCBuffer(std::span<const char> buffer);
std::string fromCBuffer(std::span<const unsigned char> buffer);

} // namespace tervanquil::probe
