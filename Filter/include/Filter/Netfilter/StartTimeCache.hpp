#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tervanquil::netfilter {

// Start times of the processes that opened the last flows. Reading
// /proc/PID/stat costs more than finding the socket's owner in the index,
// and a program that connects once tends to connect again. A pidfd held
// per process tells whether the time read is still that pid's: a pid comes
// back only once its process is gone, and then the pidfd is readable. At
// most `capacity` processes (and so descriptors) are kept; without pidfds
// every call reads /proc.
class StartTimeCache {
public:
    explicit StartTimeCache(std::size_t capacity = 64);
    ~StartTimeCache();
    StartTimeCache(const StartTimeCache&) = delete;
    StartTimeCache& operator=(const StartTimeCache&) = delete;

    // The low 32 bits of the process's start time, as `processStartTime`.
    std::optional<std::uint32_t> startTime(std::int32_t pid);

    std::size_t size() const;

private:
    struct Entry {
        int pidfd;
        std::uint32_t startTime;
        std::uint64_t used;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, Entry> entries_;
    std::uint64_t uses_ = 0;
};

} // namespace tervanquil::netfilter
