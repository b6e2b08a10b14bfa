#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil::probe {

// The directory tree every probe reads `/proc`, `/sys`, `/etc` and `/run`
// through. The live root is "/"; tests point a root at a fixture tree.
// Values that Linux offers only through system calls (sysconf, getifaddrs)
// come from the kernel for the live root and are absent under any other root,
// so a fixture tree describes the whole machine the probes see.
class SystemRoot {
public:
    SystemRoot();
    explicit SystemRoot(std::filesystem::path directory);

    static const SystemRoot& live();

    bool isLive() const { return live_; }
    const std::filesystem::path& directory() const { return directory_; }

    // `absolute` is a path as on the machine ("/proc/meminfo").
    std::filesystem::path at(std::string_view absolute) const;

    // A whole small file; absent when it cannot be read. Reads stop at
    // `limit` bytes so a strange file cannot make a probe allocate without end.
    std::optional<std::string> read(std::string_view absolute, std::size_t limit = 1 << 20) const;

    // The first line of a file without surrounding white space, as sysfs and
    // procfs hold single values; absent when unreadable or blank.
    std::optional<std::string> firstLine(std::string_view absolute) const;

    // The entry names of a directory, sorted; empty when it cannot be listed.
    std::vector<std::string> list(std::string_view absolute) const;

    // The target of a symbolic link; absent when it is none or unreadable.
    std::optional<std::string> readLink(std::string_view absolute) const;

private:
    std::filesystem::path directory_;
    bool live_;
};

} // namespace tervanquil::probe
