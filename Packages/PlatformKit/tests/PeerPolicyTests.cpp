/*
 * Checks PeerPolicy::check against real Unix sockets: policies that admit by user, the service
 * policy that admits only a root-owned installed executable started before the connection, and
 * refusal of a peer that has exited. Each check takes a connected descriptor and a boot-clock time
 * by which the connection was made. The last test runs only as root. It parses the capability
 * bounding set from the unit file, has a client of another uid connect, and runs the check in a
 * forked child reduced to exactly those capabilities, so that it proves the check needs no more.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformKit/PeerPolicy.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::RawListener;
using platformkit::testing::TempDir;

TEST(PeerPolicy, UserPoliciesFollowTheKernelsWordOnThePeer) {
    int pair[2];
    // Both ends of the pair belong to this process, so the peer seen through either end is this
    // test process itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Taken after the pair exists, so this process started before the time the check is given.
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
    // Canonicalised because the refusal reason names the resolved path of the executable the peer
    // runs.
    const auto self = std::filesystem::canonical("/proc/self/exe");

    // This test process is its own peer here; it does not run /bin/sh.
    const auto foreign = PeerPolicy::forService("/bin/sh", false).check(pair[0], now);
    EXPECT_FALSE(foreign.admitted);
    EXPECT_NE(foreign.reason.find("runs " + self.string()), std::string::npos) << foreign.reason;

    // Its own executable passes only when root owns it and nobody else may write it.
    struct stat info {};
    ASSERT_EQ(::stat(self.c_str(), &info), 0);
    // This repeats the rule the policy applies: owned by uid 0, with no group or other write bit.
    // The expected verdict therefore depends on how this binary is installed.
    const bool rootOwned = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const auto own = PeerPolicy::forService(self, false).check(pair[0], now);
    EXPECT_EQ(own.admitted, rootOwned) << own.reason;

    // A process that started after the connection was made is not its maker,
    // whatever it runs: that is how a reused process id is caught.
    const auto early = PeerPolicy::forService(self, false).check(pair[0], std::chrono::nanoseconds(0));
    EXPECT_FALSE(early.admitted);
    // The "not the process that connected" reason is asserted only when ownership passes.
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
    // The child is reaped before accept, so by the time of the check the peer's process no longer
    // exists.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    const auto verdict = PeerPolicy::forService("/proc/self/exe", false).check(fd, PeerPolicy::bootClock());
    EXPECT_FALSE(verdict.admitted);
    EXPECT_NE(verdict.reason.find("has exited"), std::string::npos) << verdict.reason;
    ::close(fd);
}


namespace {

// The capabilities the filter's systemd unit leaves the service
// (CapabilityBoundingSet=), as capability numbers.
std::vector<int> unitCapabilities(std::string& whyNot) {
    // Maps unit-file names to kernel capability numbers; a name missing here makes the function
    // give up with an empty result and a reason.
    static const std::map<std::string, int> numbers = {
        {"CAP_CHOWN", CAP_CHOWN},           {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
        {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH}, {"CAP_FOWNER", CAP_FOWNER},
        {"CAP_KILL", CAP_KILL},             {"CAP_SETUID", CAP_SETUID},
        {"CAP_SETGID", CAP_SETGID},         {"CAP_NET_ADMIN", CAP_NET_ADMIN},
        {"CAP_NET_RAW", CAP_NET_RAW},       {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
        {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},   {"CAP_PERFMON", CAP_PERFMON},
        {"CAP_BPF", CAP_BPF},
    };
    std::ifstream unit(TERVANQUIL_FILTER_UNIT);
    std::vector<int> result;
    bool found = false;
    for (std::string line; std::getline(unit, line);) {
        // Every matching line adds to the result. A line naming nothing sets found, so it yields
        // an empty set and no reason.
        if (!line.starts_with("CapabilityBoundingSet=")) continue;
        found = true;
        std::istringstream names(line.substr(line.find('=') + 1));
        for (std::string name; names >> name;) {
            const auto it = numbers.find(name);
            if (it == numbers.end()) {
                whyNot = "the unit names " + name + ", which this test does not know";
                return {};
            }
            result.push_back(it->second);
        }
    }
    // An unreadable unit file reads no lines, so it also lands here.
    if (!found) whyNot = std::string("no CapabilityBoundingSet in ") + TERVANQUIL_FILTER_UNIT;
    return result;
}

// Leaves this process exactly `kept`, as systemd leaves the service: the
// bounding set, and the effective and permitted sets.
bool keepOnly(const std::vector<int>& kept) {
    // The bounding set is dropped first, while this process still holds CAP_SETPCAP, which
    // PR_CAPBSET_DROP needs and which the capset below removes unless it is kept.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (std::find(kept.begin(), kept.end(), cap) == kept.end() && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return false;
        }
    }
    // Version 3 uses two 32-bit words per set, so capability c sets bit c % 32 of word c / 32;
    // CAP_BPF (39) lands in word 1, bit 7.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Zero-initialised, so the inheritable set is emptied and every capability not kept is
    // cleared.
    __user_cap_data_struct data[2]{};
    for (int cap : kept) {
        data[cap / 32].effective |= 1u << (cap % 32);
        data[cap / 32].permitted |= 1u << (cap % 32);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// The service runs with the unit's few capabilities, and its clients are
// ordinary users: the check must prove such a client alive and its program
// the installed one without rights the unit does not grant.
TEST(PeerPolicy, TheServiceAdmitsAnotherUsersClientWithOnlyTheUnitsCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user and to drop capabilities";
    std::string whyNot;
    const auto capabilities = unitCapabilities(whyNot);
    ASSERT_TRUE(whyNot.empty()) << whyNot;
    const auto self = std::filesystem::canonical("/proc/self/exe");
    struct stat info {};
    ASSERT_EQ(::stat(self.c_str(), &info), 0);
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << self << " must be root-owned and writable by root alone to stand for the installed application";
    }

    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    RawListener listener(dir.socket());
    ::chmod(dir.socket().c_str(), 0666);
    // The client reports through connected that it has connected, then blocks on release so that
    // it is still alive while the check runs.
    int connected[2], release[2];
    ASSERT_EQ(::pipe(connected), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        // The group is changed first, since after setuid the process could no longer change its
        // gid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = platformkit::testing::connectRaw(dir.socket());
        // A failed connect reports 0, so the parent's assertion fails instead of waiting on
        // accept.
        const char byte = fd >= 0 ? 1 : 0;
        if (::write(connected[1], &byte, 1) != 1) ::_exit(4);
        char wait;
        if (::read(release[0], &wait, 1) < 0) ::_exit(5);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(connected[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1) << "the client could not connect";
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // The time is taken after accept, so the client, which connected earlier, started before it.
    const auto connectedBy = PeerPolicy::bootClock();

    int verdictPipe[2];
    ASSERT_EQ(::pipe(verdictPipe), 0);
    // The capabilities are reduced only in this child, so the parent keeps root for cleanup; the
    // accepted descriptor is inherited across the fork.
    const pid_t checker = ::fork();
    if (checker == 0) {
        if (!keepOnly(capabilities)) ::_exit(3);
        const auto verdict = PeerPolicy::forService(self, false).check(fd, connectedBy);
        const std::string text = verdict.admitted ? std::string("admitted") : verdict.reason;
        if (::write(verdictPipe[1], text.data(), text.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(verdictPipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(checker, &status, 0), checker);
    char text[512];
    // Read after the child exits; its short reply fits in the pipe buffer, so the child never
    // blocks writing.
    const ssize_t length = ::read(verdictPipe[0], text, sizeof text);
    ::close(verdictPipe[0]);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the capabilities could not be reduced to the unit's";
    // A failed read (-1) is clamped to an empty string, so the comparison fails instead of
    // building a string of negative length.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "admitted");

    // Releasing the client lets it exit so it can be reaped.
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    ASSERT_EQ(::waitpid(client, nullptr, 0), client);
    ::close(fd);
    for (int end : {connected[0], connected[1], release[0], release[1]}) ::close(end);
}
