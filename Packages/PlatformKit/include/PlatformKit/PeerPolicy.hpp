#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platformkit {

// Who is at the other end of a connection, as the kernel reported it when the
// connection was made (SO_PEERCRED). `uid` is the peer's effective user id: the
// service bases its administrator checks on it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    bool operator==(const PeerCredentials&) const = default;
};

// The outcome of checking a peer: admitted, or refused with a reason that
// names the peer and what it failed.
struct PeerVerdict {
    bool admitted = false;
    std::string reason;
};

// Which peers a side of a connection talks to. This is what stands in for a
// code-signing requirement: the kernel's word on the peer's user and process,
// and the executable that process runs.
class PeerPolicy {
public:
    // The service's check of its clients. Normally the peer must run
    // `installedExecutable` (root-owned and writable by nobody else); in
    // development mode it must instead run under this process's own user.
    static PeerPolicy forService(std::filesystem::path installedExecutable, bool devMode);

    // The client's check of the service: it must run as root, or in
    // development mode as this process's own user. Without it any local
    // process that takes the socket's name would receive our calls.
    static PeerPolicy forClient(bool devMode);

    // Building blocks of the two above.
    static PeerPolicy executable(std::filesystem::path installedExecutable);
    static PeerPolicy user(uid_t uid);

    // Checks the peer of a connected Unix-domain socket. `connectedBy` is a
    // boot-clock moment no earlier than the peer's connect (taken as soon as
    // accept or connect returned): where the kernel cannot hand out a pidfd of
    // the peer, a process that started after it cannot be the one that
    // connected, so a process id reused later does not pass.
    PeerVerdict check(int socket, std::chrono::nanoseconds connectedBy) const;

    // The peer's credentials; throws std::system_error when the socket has none.
    static PeerCredentials credentials(int socket);

    // CLOCK_BOOTTIME now, the clock of process start times.
    static std::chrono::nanoseconds bootClock();

private:
    PeerPolicy() = default;
    std::optional<std::filesystem::path> executable_;
    std::optional<uid_t> uid_;
};

}  // namespace platformkit
