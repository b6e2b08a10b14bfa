#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tervanquil {

// The 32 bytes that name the process behind a flow. A flow source builds one
// for every flow it can attribute; the process inspector reads it back.
//
// Layout (eight 32-bit words, host byte order, the rest zero):
//   bytes 20-23  process id
//   bytes 28-31  the process's start time, the low 32 bits of field 22 of
//                /proc/<pid>/stat (clock ticks after boot)
// The start time makes a reused process id a different token, so a new
// process never inherits the identity cached for an old one.
struct AuditToken {
    std::array<std::uint8_t, 32> bytes{};

    static AuditToken make(pid_t pid, std::uint32_t startTime);

    // The token of a running process, with its start time read from
    // /proc/<pid>/stat; absent when the process is gone.
    static std::optional<AuditToken> of(pid_t pid);

    // Exactly 32 bytes, else absent.
    static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);

    pid_t pid() const;
    std::uint32_t startTime() const;

    bool operator==(const AuditToken&) const = default;
};

// Field 22 of /proc/<pid>/stat, cut to its low 32 bits; absent when the
// process is gone or the file cannot be read.
std::optional<std::uint32_t> processStartTime(pid_t pid);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::AuditToken> {
    std::size_t operator()(const tervanquil::AuditToken& token) const noexcept;
};
