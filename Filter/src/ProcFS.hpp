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

// In a mapping table (/proc/<pid>/maps), the file of the program that the
// dynamic loader, run as the executable itself, loaded: the executable
// file-backed mapping nearest below the loader's own (the loader maps the
// program first, and mappings are placed downwards from the top), or else
// the highest one that is not the loader's (`loaderInode`). Nothing when
// no file but the loader is mapped executable. What the process maps is
// its own doing: the answer names, it proves nothing.
std::optional<std::string> loadedProgram(std::string_view maps, std::uint64_t loaderInode);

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
    // The mapping table, at most `limit` bytes of it.
    std::optional<std::string> maps(std::size_t limit) const;

private:
    int fd_ = -1;
};

} // namespace tervanquil::ProcFS
