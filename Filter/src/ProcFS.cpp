#include "ProcFS.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tervanquil::ProcFS {

std::optional<std::uint32_t> parseStartTime(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // After ")" come field 3 (state) onwards; the start time is field 22.
    constexpr int wanted = 22 - 3;
    int field = -1;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        std::size_t end = rest.find(' ', i);
        if (end == std::string_view::npos) end = rest.size();
        if (++field == wanted) {
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(rest.data() + i, rest.data() + end, value);
            if (ec != std::errc{} || ptr != rest.data() + end) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<std::string> fileSystemOf(std::string_view mountinfo, dev_t device) {
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string line(mountinfo.substr(start, end - start));
        start = end + 1;
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        if (tail >> type) return type;
    }
    return std::nullopt;
}

std::optional<std::string> fileSystemOf(dev_t device) {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return fileSystemOf(text.str(), device);
}

Directory::Directory(pid_t pid) {
    if (pid <= 0) return;
    std::string path = "/proc/" + std::to_string(pid);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> Directory::startTime() const {
    if (fd_ < 0) return std::nullopt;
    int fd = ::openat(fd_, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One line of a few hundred bytes; a command name is at most 64 bytes.
    std::array<char, 1024> buffer;
    ssize_t length;
    do {
        length = ::read(fd, buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    return parseStartTime(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

std::optional<std::string> Directory::executable() const {
    if (fd_ < 0) return std::nullopt;
    std::array<char, 4096> buffer;
    ssize_t length = ::readlinkat(fd_, "exe", buffer.data(), buffer.size());
    // A path that fills the buffer may have been cut: treat it as unreadable.
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<struct stat> Directory::executableStatus() const {
    if (fd_ < 0) return std::nullopt;
    struct stat status;
    if (::fstatat(fd_, "exe", &status, 0) != 0) return std::nullopt;
    return status;
}

std::optional<long> Directory::executableFileSystem() const {
    if (fd_ < 0) return std::nullopt;
    const int fd = ::openat(fd_, "exe", O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statfs status {};
    const bool read = ::fstatfs(fd, &status) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    return static_cast<long>(status.f_type);
}

} // namespace tervanquil::ProcFS
