#include "Filter/DataDirectory.hpp"

#include <OrvCore/FileIO.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tervanquil {

namespace {

template <class Ours>
void removeTemporariesIn(int folder, Ours ours) {
    // A duplicate of the descriptor: closedir() closes the one it reads.
    const int reading = ::dup(folder);
    if (reading < 0) return;
    DIR* entries = ::fdopendir(reading);
    if (entries == nullptr) {
        ::close(reading);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries)) {
        const auto replaced = orv::temporaryTarget(entry->d_name);
        if (replaced && ours(*replaced)) stale.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    // unlinkat without AT_REMOVEDIR removes a file or a link itself, never
    // what a link points to, and leaves a directory of that name alone.
    for (const auto& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

} // namespace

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

DataDirectory::Serving DataDirectory::serve(const std::filesystem::path& directory) {
    // Made here if it is missing, so that the filter that makes it holds it
    // from the start; the creation mask keeps it 0700.
    ::mkdir(directory.c_str(), 0700);
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return Serving::unopened;
    // The lock lasts as long as the descriptor, which is left open for the
    // life of the process: the kernel lets it go however the filter ends.
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(folder);
        return held ? Serving::servedByAnother : Serving::unopened;
    }
    return Serving::served;
}

void DataDirectory::removeStaleTemporaries(const std::filesystem::path& directory) {
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    removeTemporariesIn(folder, [](std::string_view file) {
        return std::find(replacedWhole.begin(), replacedWhole.end(), file) != replacedWhole.end();
    });
    const int captures = ::openat(folder, "captures", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (captures < 0) return;
    removeTemporariesIn(captures, [](std::string_view file) {
        return file.starts_with("capture-") && file.ends_with(".pcapng");
    });
    ::close(captures);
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
