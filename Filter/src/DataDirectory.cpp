#include "Filter/DataDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tervanquil {

std::optional<std::string> DataDirectory::problem(const std::filesystem::path& directory, uid_t owner) {
    const std::string where = "The data directory " + directory.string();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return where + " cannot be checked: " + std::strerror(errno) + ".";
    }
    if (S_ISLNK(info.st_mode)) return where + " is a symbolic link; name the directory itself.";
    if (!S_ISDIR(info.st_mode)) return where + " is not a directory.";
    if (info.st_uid != owner) {
        return where + " belongs to user " + std::to_string(info.st_uid) + ", not to user " + std::to_string(owner) +
               " that the filter runs as; give it to that user or choose another directory.";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return where + " can be written by other users (mode " + mode + "); make it 0700.";
    }
    return std::nullopt;
}

mode_t DataDirectory::restrictCreationMask() { return ::umask(077); }

void DataDirectory::restrictPermissions(const std::filesystem::path& directory) {
    for (std::string_view name : files) {
        auto path = directory / name;
        // AT_SYMLINK_NOFOLLOW: a link is refused (EOPNOTSUPP), never followed.
        ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    }
    ::fchmodat(AT_FDCWD, directory.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
}

} // namespace tervanquil
