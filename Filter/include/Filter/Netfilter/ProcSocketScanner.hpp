#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tervanquil::netfilter {

// The fallback when the BPF program is not there: find the process holding a
// socket inode by reading /proc/PID/fd. That costs milliseconds on a busy
// machine, so a scan looks only at processes of the socket's uid and stops
// at a budget of processes and time; past it the flow has no process.
struct ScanLimits {
    std::size_t processes = 4096;
    std::chrono::microseconds time{50000};
};

std::optional<std::int32_t> findSocketOwner(std::uint64_t inode, std::optional<uid_t> uid, ScanLimits limits = {},
                                            const std::filesystem::path& proc = "/proc");

} // namespace tervanquil::netfilter
