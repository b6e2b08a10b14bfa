#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil::ProcFS {

// Field 22 of a /proc/<pid>/stat text (start time in clock ticks after boot),
// cut to its low 32 bits. The command name in field 2 may hold blanks and
// parentheses, so fields are counted from the last ")".
std::optional<std::uint32_t> parseStartTime(std::string_view stat);

// The file system type of the mount whose device ("major:minor", field 3)
// is `device` in a mount table (/proc/<pid>/mountinfo: "... - fstype ...").
std::optional<std::string> fileSystemOf(std::string_view mountinfo, dev_t device);

// The same, from this process's own mount table.
std::optional<std::string> fileSystemOf(dev_t device);

// An open /proc/<pid> directory. Everything read through it belongs to the
// process that had the id when it was opened: once that process is gone,
// reads fail, even when a new process has taken the id.
class Directory {
public:
    explicit Directory(pid_t pid);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    std::optional<std::uint32_t> startTime() const;
    // The target of the "exe" link, as the kernel reports it.
    std::optional<std::string> executable() const;
    // The status of the running executable itself (through the "exe" link,
    // so a file later put at its path does not count).
    std::optional<struct stat> executableStatus() const;
    // The type of the file system the running executable is on (statfs).
    std::optional<long> executableFileSystem() const;

private:
    int fd_ = -1;
};

} // namespace tervanquil::ProcFS
