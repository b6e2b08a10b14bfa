#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tervanquil {

// An executable file as stat() names it: device (st_dev) and inode. Zero
// inode: not known.
struct ExecutableId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool known() const { return inode != 0; }
    static ExecutableId of(const struct stat& status);
    bool operator==(const ExecutableId&) const = default;
};

// The 32 bytes that name the process behind a flow. A flow source builds one
// for every flow it can attribute; the process inspector reads it back.
//
// Layout (eight 32-bit words, host byte order, the rest zero):
//   bytes 0-7    the inode of the file the process ran when it reached out
//   bytes 8-15   that file's device (st_dev)
//   bytes 16-19  the id of the process's parent at that moment
//   bytes 20-23  process id
//   bytes 24-27  the parent's start time, as below
//   bytes 28-31  the process's start time, the low 32 bits of field 22 of
//                /proc/<pid>/stat (clock ticks after boot)
// The start time makes a reused process id a different token, so a new
// process never inherits the identity cached for an old one; the file makes
// a process that ran another file since a different token too. A source
// that does not know the file or the parent leaves their bytes zero.
struct AuditToken {
    std::array<std::uint8_t, 32> bytes{};

    static AuditToken make(pid_t pid, std::uint32_t startTime, ExecutableId executable = {}, pid_t parentPid = 0,
                           std::uint32_t parentStartTime = 0);

    // The token of a running process, with its start time read from
    // /proc/<pid>/stat; absent when the process is gone.
    static std::optional<AuditToken> of(pid_t pid);

    // Exactly 32 bytes, else absent.
    static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);

    pid_t pid() const;
    std::uint32_t startTime() const;
    ExecutableId executable() const;
    pid_t parentPid() const;
    std::uint32_t parentStartTime() const;

    bool operator==(const AuditToken&) const = default;
};

// Field 22 of /proc/<pid>/stat, cut to its low 32 bits; absent when the
// process is gone or the file cannot be read.
std::optional<std::uint32_t> processStartTime(pid_t pid);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::ExecutableId> {
    std::size_t operator()(const tervanquil::ExecutableId& id) const noexcept {
        return std::hash<std::uint64_t>()(id.inode * 0x9e3779b97f4a7c15ull ^ id.device);
    }
};

template <>
struct std::hash<tervanquil::AuditToken> {
    std::size_t operator()(const tervanquil::AuditToken& token) const noexcept;
};
