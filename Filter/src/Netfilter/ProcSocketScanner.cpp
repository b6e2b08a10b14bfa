/*
 * Finds which process holds a socket, given its inode, by walking the numeric directories of a
 * proc tree and reading each one's fd symlinks. It stops at the first match. findSocketOwner
 * builds the "socket:[inode]" link text once, filters processes by the owner of their directory
 * when a uid is given, and hands each candidate's open directory to holdsSocket. The scan gives up
 * with no answer after limits.processes processes or once limits.time passes, so a cut-off scan
 * and a miss look the same to the caller.
 */
#include "Filter/Netfilter/ProcSocketScanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tervanquil::netfilter {

namespace {

// Lets Directory close its stream through closedir on every return path.
struct DirectoryClose {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

// Accepts only a whole decimal name from 1 to INT32_MAX: "42" gives 42, while ".", "self", "12a"
// and "0" give nothing, so non-process entries are skipped.
std::optional<std::int32_t> processId(const char* name) {
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    if (end == name || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool holdsSocket(int processDirectory, const std::string& wanted) {
    // A process that exited or whose fd directory cannot be opened counts as not holding the
    // socket.
    const int fdDirectory = ::openat(processDirectory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirectory < 0) return false;
    Directory fds(fdopendir(fdDirectory));
    // Until fdopendir succeeds, the DIR does not own the descriptor, so it is closed here by hand.
    if (!fds) {
        ::close(fdDirectory);
        return false;
    }
    // readlinkat does not terminate the text, so only its returned length is compared; "socket:["
    // plus 20 digits and "]" fits easily.
    char target[64];
    while (dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        // A failed read returns -1 and a longer link is cut to 64 bytes; neither length can equal
        // the wanted one.
        const ssize_t length = ::readlinkat(dirfd(fds.get()), entry->d_name, target, sizeof target);
        if (length == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), target, length) == 0)
            return true;
    }
    return false;
}

} // namespace

std::optional<std::int32_t> findSocketOwner(std::uint64_t inode, std::optional<uid_t> uid, ScanLimits limits,
                                            const std::filesystem::path& proc) {
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    Directory processes(opendir(proc.c_str()));
    if (!processes) return std::nullopt;
    // For inode 1234 this is "socket:[1234]".
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::size_t looked = 0;
    while (dirent* entry = readdir(processes.get())) {
        const auto pid = processId(entry->d_name);
        if (!pid) continue;
        // Only pid entries are counted. With limits.processes of 3 the fourth pid ends the scan,
        // and a limit of zero returns nothing at once.
        if (looked++ >= limits.processes || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        const int processDirectory = ::openat(dirfd(processes.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (processDirectory < 0) continue;
        struct stat status {};
        // With no uid every process is a candidate; with one, a process whose directory cannot be
        // stat'ed is skipped.
        const bool candidate = !uid || (::fstat(processDirectory, &status) == 0 && status.st_uid == *uid);
        const bool found = candidate && holdsSocket(processDirectory, wanted);
        ::close(processDirectory);
        if (found) return pid;
    }
    return std::nullopt;
}

} // namespace tervanquil::netfilter
