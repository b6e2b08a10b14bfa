/*
 * Packs a process's pid, start time, executable device and inode, and its parent's pid and start
 * time into a 32-byte token, and reads them back out of it. Fields sit at fixed offsets in the
 * machine's byte order, so raw bytes read back the same fields only when they were written in this
 * layout; the hash mixes all 32 bytes.
 */
#include "Filter/AuditToken.hpp"

#include "ProcFS.hpp"

#include <cstring>
#include <string>

namespace tervanquil {
namespace {

// Layout: inode 0–7, device 8–15, parent pid 16–19, pid 20–23, parent start time 24–27, start time
// 28–31; the six fields fill the 32 bytes exactly.
constexpr std::size_t inodeOffset = 0;
constexpr std::size_t deviceOffset = 8;
constexpr std::size_t parentPidOffset = 16;
constexpr std::size_t pidOffset = 20;
constexpr std::size_t parentStartTimeOffset = 24;
constexpr std::size_t startTimeOffset = 28;

// memcpy rather than a cast: the offsets need not suit T's alignment, and the value keeps the
// machine's byte order.
template <class T>
void put(std::array<std::uint8_t, 32>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <class T>
T get(const std::array<std::uint8_t, 32>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace

ExecutableId ExecutableId::of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

AuditToken AuditToken::make(pid_t pid, std::uint32_t startTime, ExecutableId executable, pid_t parentPid,
                            std::uint32_t parentStartTime) {
    AuditToken token;
    put(token.bytes, inodeOffset, executable.inode);
    put(token.bytes, deviceOffset, executable.device);
    put(token.bytes, parentPidOffset, static_cast<std::int32_t>(parentPid));
    put(token.bytes, pidOffset, static_cast<std::int32_t>(pid));
    put(token.bytes, parentStartTimeOffset, parentStartTime);
    put(token.bytes, startTimeOffset, startTime);
    return token;
}

// Nothing when the process is gone or its start time cannot be read; the executable and parent are
// left to make()'s defaults.
std::optional<AuditToken> AuditToken::of(pid_t pid) {
    auto start = processStartTime(pid);
    if (!start) return std::nullopt;
    return make(pid, *start);
}

// Any length but exactly 32 bytes is refused rather than padded or cut.
std::optional<AuditToken> AuditToken::fromBytes(std::span<const std::uint8_t> bytes) {
    AuditToken token;
    if (bytes.size() != token.bytes.size()) return std::nullopt;
    std::memcpy(token.bytes.data(), bytes.data(), bytes.size());
    return token;
}

pid_t AuditToken::pid() const { return get<std::int32_t>(bytes, pidOffset); }

std::uint32_t AuditToken::startTime() const { return get<std::uint32_t>(bytes, startTimeOffset); }

ExecutableId AuditToken::executable() const {
    return {get<std::uint64_t>(bytes, deviceOffset), get<std::uint64_t>(bytes, inodeOffset)};
}

pid_t AuditToken::parentPid() const { return get<std::int32_t>(bytes, parentPidOffset); }

std::uint32_t AuditToken::parentStartTime() const { return get<std::uint32_t>(bytes, parentStartTimeOffset); }

// Pid 0 and negative pids are refused before /proc is opened.
std::optional<std::uint32_t> processStartTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    ProcFS::Directory dir(pid);
    if (!dir.isOpen()) return std::nullopt;
    return dir.startTime();
}

} // namespace tervanquil

std::size_t std::hash<tervanquil::AuditToken>::operator()(const tervanquil::AuditToken& token) const noexcept {
    // FNV-1a: tokens differ mostly in a few bytes, so every byte counts.
    std::size_t hash = 1469598103934665603ull;
    for (std::uint8_t byte : token.bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}
