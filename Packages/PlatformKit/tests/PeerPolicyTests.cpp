#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "PlatformKit/PeerPolicy.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::RawListener;
using platformkit::testing::TempDir;

TEST(PeerPolicy, UserPoliciesFollowTheKernelsWordOnThePeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto now = PeerPolicy::bootClock();

    EXPECT_TRUE(PeerPolicy::user(::geteuid()).check(pair[0], now).admitted);
    // Dev mode on either side means "my own user".
    EXPECT_TRUE(PeerPolicy::forClient(true).check(pair[0], now).admitted);
    EXPECT_TRUE(PeerPolicy::forService("/nonexistent/tervanquil", true).check(pair[0], now).admitted);
    // Outside dev mode the client wants root, and the service its installed binary.
    EXPECT_EQ(PeerPolicy::forClient(false).check(pair[0], now).admitted, ::geteuid() == 0);
    const auto refused = PeerPolicy::user(::geteuid() + 1).check(pair[0], now);
    EXPECT_FALSE(refused.admitted);
    EXPECT_NE(refused.reason.find("does not run as user"), std::string::npos) << refused.reason;
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PeerPolicy, TheServiceAdmitsOnlyTheInstalledRootOwnedExecutable) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto now = PeerPolicy::bootClock();
    const auto self = std::filesystem::canonical("/proc/self/exe");

    // This test process is its own peer here; it does not run /bin/sh.
    const auto foreign = PeerPolicy::forService("/bin/sh", false).check(pair[0], now);
    EXPECT_FALSE(foreign.admitted);
    EXPECT_NE(foreign.reason.find("runs " + self.string()), std::string::npos) << foreign.reason;

    // Its own executable passes only when root owns it and nobody else may write it.
    struct stat info {};
    ASSERT_EQ(::stat(self.c_str(), &info), 0);
    const bool rootOwned = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const auto own = PeerPolicy::forService(self, false).check(pair[0], now);
    EXPECT_EQ(own.admitted, rootOwned) << own.reason;

    // A process that started after the connection was made is not its maker,
    // whatever it runs: that is how a reused process id is caught.
    const auto early = PeerPolicy::forService(self, false).check(pair[0], std::chrono::nanoseconds(0));
    EXPECT_FALSE(early.admitted);
    if (rootOwned) {
        EXPECT_NE(early.reason.find("not the process that connected"), std::string::npos) << early.reason;
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PeerPolicy, APeerThatHasExitedIsRefused) {
    TempDir dir;
    RawListener listener(dir.socket());
    const pid_t child = listener.connectFromChildThatExits();
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    const auto verdict = PeerPolicy::forService("/proc/self/exe", false).check(fd, PeerPolicy::bootClock());
    EXPECT_FALSE(verdict.admitted);
    EXPECT_NE(verdict.reason.find("has exited"), std::string::npos) << verdict.reason;
    ::close(fd);
}

