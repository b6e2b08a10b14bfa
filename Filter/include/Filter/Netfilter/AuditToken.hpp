#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tervanquil::netfilter {

// The 32-byte token the daemon's process inspector reads, eight 32-bit words
// in host byte order: word 1 (bytes 4-7) the effective uid, word 5 (bytes
// 20-23) the process id, word 7 (bytes 28-31) the process start time. A
// reused process id has another start time, so it is another token.
using AuditToken = std::array<std::uint8_t, 32>;

// `startTime` is in clock ticks since boot, as field 22 of /proc/PID/stat;
// its low 32 bits go into the token.
AuditToken makeAuditToken(std::int32_t pid, std::uint64_t startTime, std::uint32_t uid);

std::int32_t auditTokenPid(const AuditToken& token);
std::uint32_t auditTokenStartTime(const AuditToken& token);

// Field 22 of /proc/PID/stat, or nothing when the process is gone.
std::optional<std::uint64_t> processStartTime(std::int32_t pid);

} // namespace tervanquil::netfilter
