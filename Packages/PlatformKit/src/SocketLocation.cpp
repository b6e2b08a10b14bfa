/*
 * Builds the filesystem path of a service's Unix socket and prepares the directory that holds it.
 * path turns a service name into "<directory>/<name>.sock", rejecting names that could leave the
 * directory or carry a NUL, and paths too long for sockaddr_un. prepareDirectory creates the
 * directory when it is missing, then checks that it is a real directory owned by the effective
 * user and writable by no one else. Both report every problem by throwing SocketLocationError.
 */
#include "PlatformKit/SocketLocation.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platformkit::SocketLocation {

std::filesystem::path path(std::string_view serviceName, const std::filesystem::path& directory) {
    const std::string name(serviceName);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw SocketLocationError("The service name \"" + name + "\" cannot name a socket.");
    }
    auto socketPath = directory / (name + ".sock");
    // sun_path must also hold the terminating NUL, hence >=: with a 108-byte sun_path, 107
    // characters is the longest path accepted.
    if (socketPath.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw SocketLocationError("The socket path " + socketPath.string() + " is too long for a Unix socket.");
    }
    return socketPath;
}

void prepareDirectory(const std::filesystem::path& directory) {
    // A directory that already exists is not chmodded here; it falls through to the same checks as
    // a new one.
    if (::mkdir(directory.c_str(), 0755) == 0) {
        // The creation mask of a daemon may have narrowed the mode; clients
        // must be able to reach the socket.
        ::chmod(directory.c_str(), 0755);
    } else if (errno != EEXIST) {
        throw SocketLocationError("The socket directory " + directory.string() +
                                  " could not be created: " + std::strerror(errno) + ".");
    }
    struct stat info {};
    // lstat rather than stat, so a symlink at this path is seen as a link and rejected by the
    // S_ISDIR test below.
    if (::lstat(directory.c_str(), &info) != 0) {
        throw SocketLocationError("The socket directory " + directory.string() +
                                  " cannot be read: " + std::strerror(errno) + ".");
    }
    if (!S_ISDIR(info.st_mode)) {
        throw SocketLocationError("The socket directory " + directory.string() + " is not a directory.");
    }
    // Only group and other write bits are refused; read and search by others are allowed.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw SocketLocationError("The socket directory " + directory.string() +
                                  " must belong to user " + std::to_string(::geteuid()) +
                                  " and be writable by nobody else.");
    }
}

}  // namespace platformkit::SocketLocation
