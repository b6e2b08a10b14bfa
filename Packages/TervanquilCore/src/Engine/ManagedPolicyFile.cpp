#include "TervanquilCore/Engine/ManagedPolicy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Reading the managed-preferences file: whether it may count at all, then
// its bytes. What the values mean is ManagedPolicy.cpp's business.
namespace tervanquil {

namespace {

std::string reasonNotTrusted(const struct stat& info, uid_t trustedOwner) {
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != trustedOwner)
        return "it is owned by user " + std::to_string(info.st_uid) + ", not " + std::to_string(trustedOwner);
    if (info.st_mode & S_IWOTH) return "every user can write it";
    if ((info.st_mode & S_IWGRP) && info.st_gid != 0)
        return "group " + std::to_string(info.st_gid) + " can write it";
    return {};
}

} // namespace

ManagedPolicyReading ManagedPolicy::read(const std::string& path, uid_t trustedOwner) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ManagedPolicyReading::absent();
        return ManagedPolicyReading::unreadable("The managed preferences at " + path +
                                                " cannot be opened: " + std::strerror(errno) + ".");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Checked on the open file itself, so the file judged is the file read.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return ManagedPolicyReading::unreadable("The managed preferences at " + path +
                                                " cannot be examined: " + std::strerror(errno) + ".");
    if (const std::string reason = reasonNotTrusted(info, trustedOwner); !reason.empty()) {
        return ManagedPolicyReading::unreadable("The managed preferences at " + path + " are ignored: " + reason + ".");
    }

    Bytes bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0)
            return ManagedPolicyReading::unreadable("The managed preferences at " + path +
                                                    " cannot be read: " + std::strerror(errno) + ".");
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }

    std::string whyNot;
    const auto root = parsePropertyList(bytes, &whyNot);
    if (!root)
        return ManagedPolicyReading::unreadable("The managed preferences at " + path + " are not a property list" +
                                                (whyNot.empty() ? std::string(".") : ": " + whyNot + "."));
    const PlistDictionary* preferences = root->get<PlistDictionary>();
    if (!preferences)
        return ManagedPolicyReading::unreadable("The managed preferences at " + path +
                                                " are not a property list with a dictionary at the top.");
    return ManagedPolicyReading::of(ManagedPolicy(*preferences));
}

ManagedPolicy ManagedPolicy::load(const std::string& path, uid_t trustedOwner) {
    auto reading = read(path, trustedOwner);
    return reading.kind == ManagedPolicyReading::Kind::policy ? std::move(reading.policy) : ManagedPolicy();
}

} // namespace tervanquil
