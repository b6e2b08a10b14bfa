/*
 * Tests ServiceManager::notify, which sends a state message as a datagram to the socket named by
 * NOTIFY_SOCKET and returns false when that variable is unset. A Unix datagram socket bound in a
 * temporary folder receives the message.
 */
#include "OrvCore/ServiceManager.hpp"

#include "TempDir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A notification socket such as systemd gives a Type=notify service.
class NotifySocket {
public:
    // Binds a datagram socket at path, cutting the path to fit sun_path; bound reports whether
    // binding worked.
    explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string receive() {
        char buffer[256];
        // MSG_DONTWAIT makes receive return an empty string at once when nothing is queued, rather
        // than block.
        const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_;
    bool bound_ = false;
};

TEST(ServiceManager, NotifiesTheSocketSystemdNamesAndNothingWithoutOne) {
    TempDir dir;
    const std::string path = (dir.path / "notify").string();
    NotifySocket socket(path);
    ASSERT_TRUE(socket.bound());

    ::unsetenv("NOTIFY_SOCKET");
    // Without the variable, nothing is sent and notify returns false.
    EXPECT_FALSE(orv::ServiceManager::notify("READY=1"));

    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_TRUE(orv::ServiceManager::notify("READY=1"));
    ::unsetenv("NOTIFY_SOCKET");
    // The datagram is already queued, so the non-blocking receive finds it.
    EXPECT_EQ(socket.receive(), "READY=1");
}

} // namespace
