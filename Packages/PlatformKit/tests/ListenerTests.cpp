#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "PlatformKit/Listener.hpp"
#include "PlatformKit/SocketLocation.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::Loop;
using platformkit::testing::RawListener;
using platformkit::testing::TempDir;

namespace {

std::filesystem::path python() {
    std::error_code error;
    auto path = std::filesystem::canonical("/usr/bin/python3", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace

TEST(Listener, AdmitsAProcessRunningTheInstalledBinaryAndRefusesAForeignOne) {
    const auto installed = python();
    if (installed.empty()) GTEST_SKIP() << "python3 is not installed; it stands in for the installed binary";
    TempDir dir;
    Loop loop;
    std::promise<pid_t> admitted;
    std::promise<std::string> refused;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forService(installed, false),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         admitted.set_value(connection->peer()->pid);
                                         connection->invalidate();  // lets the child go
                                         return true;
                                     });
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string& reason) { refused.set_value(reason); });
    listener->resume();

    // A foreign executable: this test binary, from a real second process.
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        // Closed on it, once told why.
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {}
        ::_exit(n == 0 ? 0 : 1);
    }
    const auto reason = refused.get_future().get();
    EXPECT_NE(reason.find("not " + installed.string()), std::string::npos) << reason;
    int status = 0;
    ::waitpid(foreign, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The installed executable, running as its own process.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string script =
            "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\ns.recv(1)\n";
        ::execl(installed.c_str(), installed.c_str(), "-c", script.c_str(), dir.socket().c_str(), nullptr);
        ::_exit(127);
    }
    EXPECT_EQ(admitted.get_future().get(), child);
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    listener->invalidate();
}

TEST(Listener, ReplacesAStaleSocketButNotALiveOneOrAnotherFile) {
    TempDir dir;
    Loop loop;
    auto accept = [](const std::shared_ptr<Connection>&) { return true; };
    {
        // A socket file nobody listens on any more, as a crashed run leaves it.
        RawListener stale(dir.socket());
    }
    auto first = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true), accept);
    EXPECT_NO_THROW(first->resume());

    auto second = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true), accept);
    EXPECT_THROW(second->resume(), SocketLocationError);

    first->invalidate();
    loop.drain();
    EXPECT_FALSE(std::filesystem::exists(dir.socket()));

    { std::ofstream(dir.socket()) << "not a socket"; }
    Loop other;
    auto third = Listener::create(other.executor(), dir.socket(), PeerPolicy::forClient(true), accept);
    EXPECT_THROW(third->resume(), SocketLocationError);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.socket()));
}

// Someone who connects and closes over and over costs the service no check
// of their process and no line in its log: of the peers waiting to be
// accepted, only those still there are checked (and here refused).
TEST(Listener, PeersThatLeftBeforeTheirTurnAreDroppedUnchecked) {
    TempDir dir;
    Loop loop;
    std::atomic<int> refusals = 0;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::user(::geteuid() + 1),
                                     [](const std::shared_ptr<Connection>&) { return true; });
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string&) { ++refusals; });
    // Bound, not yet accepting: the knocks wait in the queue, already gone.
    listener->listen();
    for (int i = 0; i < 20; ++i) {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const int staying = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(staying, 0);
    listener->resume();

    // Accepted in turn: once the one that stayed is turned away, every
    // knock before it has been dealt with; and its own refusal is told
    // before the next peer's turn.
    const auto turnedAway = [](int fd) {
        const timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        }
        ::close(fd);
        return n == 0;
    };
    ASSERT_TRUE(turnedAway(staying));
    const int next = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(turnedAway(next));
    for (int i = 0; i < 6000 && refusals < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refusals, 2) << "the peers that had left were checked and refused too";
    listener->invalidate();
}
