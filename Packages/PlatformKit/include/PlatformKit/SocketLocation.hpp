#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace platformkit {

// A socket path or directory that cannot be used. what() says which and why.
class SocketLocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a service's socket lives: "<directory>/<service name>.sock".
namespace SocketLocation {

// The system directory: created by the root service, root-owned, mode 0755,
// so only root can put a socket there.
inline constexpr std::string_view systemDirectory = "/run/tervanquil";

// The socket path of a service. Tests and development mode pass their own
// directory. Throws SocketLocationError for a service name that is empty, "."
// or "..", holds a "/" or a NUL, or a path too long for a Unix socket address.
std::filesystem::path path(std::string_view serviceName,
                           const std::filesystem::path& directory = std::filesystem::path(systemDirectory));

// Makes the directory a listener binds in ready: creates it (mode 0755) when
// it is missing, and refuses one that is not a real directory owned by this
// process's user and writable by nobody else, since whoever can write there can
// replace the socket.
void prepareDirectory(const std::filesystem::path& directory);

}  // namespace SocketLocation

}  // namespace platformkit
