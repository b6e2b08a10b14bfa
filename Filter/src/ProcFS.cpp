/*
 * Parses /proc text and reads one process's /proc entries. The free functions take text already
 * read (stat, mountinfo, maps), so they work on any input; fileSystemOf(dev_t) and Directory feed
 * them live data. A Directory holds one descriptor to /proc/<pid>, opened at construction, and
 * each reader resolves its file relative to it. Every reader returns nothing when the directory
 * could not be opened or the read fails.
 */
#include "ProcFS.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tervanquil::ProcFS {

std::optional<std::uint32_t> parseStartTime(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // rest begins with the blank after ")", so its first token is the state field.
    std::string_view rest = stat.substr(close + 1);
    // After ")" come field 3 (state) onwards; the start time is field 22.
    constexpr int wanted = 22 - 3;
    // field counts tokens from 0, the state being token 0, so token 19 is field 22.
    int field = -1;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        // Trailing blanks end the loop without adding a token.
        if (i >= rest.size()) break;
        std::size_t end = rest.find(' ', i);
        if (end == std::string_view::npos) end = rest.size();
        if (++field == wanted) {
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(rest.data() + i, rest.data() + end, value);
            // The whole token must be digits: "12x" gives nothing rather than 12.
            if (ec != std::errc{} || ptr != rest.data() + end) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
        i = end;
    }
    // Fewer than twenty tokens after ")" give nothing.
    return std::nullopt;
}

std::optional<std::string> fileSystemOf(std::string_view mountinfo, dev_t device) {
    // Decimal "major:minor", as mountinfo writes it: device 8,1 gives "8:1".
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string line(mountinfo.substr(start, end - start));
        // When the last line has no newline, start passes the end and the loop stops.
        start = end + 1;
        std::istringstream fields(line);
        std::string id, parent, numbers;
        // Lines that cannot be read, or that name another device, are skipped.
        if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
        // The optional fields before " - " vary in count, so the type is found after that
        // separator rather than by position.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        // The first matching line with a type wins; later mounts of the same device are not looked
        // at.
        if (tail >> type) return type;
    }
    return std::nullopt;
}

std::optional<std::string> fileSystemOf(dev_t device) {
    // An unreadable table yields empty text, and so nothing.
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return fileSystemOf(text.str(), device);
}

std::optional<std::string> loadedProgram(std::string_view maps, std::uint64_t loaderInode) {
    struct Mapping {
        std::uint64_t start = 0;
        std::string path;
    };
    std::optional<Mapping> loader, belowLoader, highest;
    std::vector<Mapping> executable;
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string_view::npos) end = maps.size();
        const std::string line(maps.substr(start, end - start));
        start = end + 1;
        // start-end perms offset major:minor inode path
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        std::uint64_t inode = 0;
        // Inode 0 marks anonymous mappings (heap, stack); they are skipped, as are lines that do
        // not parse.
        if (!(fields >> range >> perms >> offset >> device >> inode) || inode == 0) continue;
        // perms reads like "r-xp": the third character is the execute bit.
        if (perms.size() < 3 || perms[2] != 'x') continue;
        std::string path;
        // getline keeps blanks inside the path; names such as "[vdso]" do not start with "/" and
        // are skipped.
        std::getline(fields >> std::ws, path);
        if (path.empty() || path.front() != '/') continue;
        Mapping mapping;
        // Only the start address before "-" is parsed, in hexadecimal.
        const auto startEnd = range.data() + std::min(range.find('-'), range.size());
        const auto [at, error] = std::from_chars(range.data(), startEnd, mapping.start, 16);
        if (error != std::errc()) continue;
        mapping.path = std::move(path);
        if (inode == loaderInode) {
            // The loader's lowest mapping stands for it.
            if (!loader || mapping.start < loader->start) loader = mapping;
        } else {
            executable.push_back(std::move(mapping));
        }
    }
    // A second pass, because the loader's start is known only after every line is read. Example: a
    // program at 0x1000, the loader at 0x7000 and a library at 0x9000 give 0x1000; highest
    // (0x9000) is used only when nothing lies below the loader.
    for (auto& mapping : executable) {
        if (!highest || mapping.start > highest->start) highest = mapping;
        if (loader && mapping.start < loader->start && (!belowLoader || mapping.start > belowLoader->start))
            belowLoader = mapping;
    }
    if (belowLoader) return belowLoader->path;
    if (highest) return highest->path;
    return std::nullopt;
}

Directory::Directory(pid_t pid) {
    // fd_ stays -1, so every reader returns nothing.
    if (pid <= 0) return;
    std::string path = "/proc/" + std::to_string(pid);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> Directory::startTime() const {
    if (fd_ < 0) return std::nullopt;
    // Opened relative to fd_, so it is this process's stat even after the id is reused.
    int fd = ::openat(fd_, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One line of a few hundred bytes; a command name is at most 64 bytes.
    std::array<char, 1024> buffer;
    ssize_t length;
    do {
        length = ::read(fd, buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    // End of file or a failed read gives nothing.
    if (length <= 0) return std::nullopt;
    return parseStartTime(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

std::optional<std::string> Directory::executable() const {
    if (fd_ < 0) return std::nullopt;
    std::array<char, 4096> buffer;
    // readlinkat writes no terminating NUL; the length is all there is.
    ssize_t length = ::readlinkat(fd_, "exe", buffer.data(), buffer.size());
    // A path that fills the buffer may have been cut: treat it as unreadable.
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<struct stat> Directory::executableStatus() const {
    if (fd_ < 0) return std::nullopt;
    struct stat status;
    // Flags 0 follow the link, so this is the executable's status, not the link's.
    if (::fstatat(fd_, "exe", &status, 0) != 0) return std::nullopt;
    return status;
}

std::optional<std::string> Directory::maps(std::size_t limit) const {
    if (fd_ < 0) return std::nullopt;
    const int fd = ::openat(fd_, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 16384> buffer;
    while (text.size() < limit) {
        // Each read asks for no more than remains, so text never exceeds limit.
        const ssize_t length = ::read(fd, buffer.data(), std::min(buffer.size(), limit - text.size()));
        if (length < 0 && errno == EINTR) continue;
        // An error after some bytes still returns what was read.
        if (length <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(length));
    }
    ::close(fd);
    // A read that fails before any byte yields an empty string, not nothing.
    return text;
}

std::optional<long> Directory::executableFileSystem() const {
    if (fd_ < 0) return std::nullopt;
    // O_PATH follows the link to the file itself without reading it, which is enough for fstatfs.
    const int fd = ::openat(fd_, "exe", O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statfs status {};
    const bool read = ::fstatfs(fd, &status) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    // f_type is the file system's magic number.
    return static_cast<long>(status.f_type);
}

} // namespace tervanquil::ProcFS
