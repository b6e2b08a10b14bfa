// What a hostile local user can make a service hold: connections, memory and
// descriptors. Each attack runs against a real listener while a legitimate
// client keeps being answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "PlatformKit/Listener.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::Loop;
using platformkit::testing::TempDir;

namespace {

using namespace std::chrono_literals;

std::shared_ptr<Interface> pingService() {
    auto interface = std::make_shared<Interface>();
    interface->method("ping", {false}, [](Call, Reply reply) { reply({std::string("pong")}); });
    return interface;
}

// A frame header announcing `size` body bytes.
std::array<unsigned char, 8> header(std::uint32_t size) {
    return {'P', 'K', 1, 0, static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
}

// Heap in use, counting the large blocks malloc maps on their own.
std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Waits, bounded, for the service to have let go of what it held.
bool heapFallsTo(std::size_t level) {
    for (int i = 0; i < 500 && heapInUse() > level; ++i) std::this_thread::sleep_for(10ms);
    return heapInUse() <= level;
}

std::filesystem::path thisExecutable() { return std::filesystem::canonical("/proc/self/exe"); }

// Whether the peer has closed `fd`, waiting at most `limit` for it.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(ServiceLimits, ManyConnectionsAnnouncingHugeFramesNeitherLockOutNorBloatTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as a second user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Loop loop;
    constexpr std::size_t perUser = 24;
    constexpr int attempts = 40;
    std::atomic<int> refusedForCount = 0;
    std::promise<void> allRefused;
    // Both ends run this test binary: the policy admits the attacker's
    // connections, and only the caps hold it back.
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::executable(thisExecutable()),
                                     [](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(pingService());
                                         return true;
                                     });
    listener->setLimits(ListenerLimits{perUser, 64, 100ms});
    listener->setRefusalHandler([&](const PeerCredentials& peer, const std::string& reason) {
        EXPECT_EQ(peer.uid, 65534u);
        EXPECT_NE(reason.find("user 65534 already has 24 connections"), std::string::npos) << reason;
        if (++refusedForCount == attempts - static_cast<int>(perUser)) allRefused.set_value();
    });
    listener->resume();
    const std::size_t before = heapInUse();

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::vector<int> held;
        for (int i = 0; i < attempts; ++i) {
            const int fd = platformkit::testing::connectRaw(dir.socket());
            if (fd < 0) ::_exit(4);
            // The most the service takes, and one byte of it.
            const auto announced = header(FrameCodec::maxBodySize);
            if (::send(fd, announced.data(), announced.size(), MSG_NOSIGNAL) < 0) {}
            if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) {}
            held.push_back(fd);
        }
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
        char wait;
        if (::read(release[0], &wait, 1) < 0) ::_exit(6);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(allRefused.get_future().wait_for(30s), std::future_status::ready);

    // A legitimate client, another user, is still served meanwhile.
    auto client = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    client->resume();
    EXPECT_EQ(loop.run(client->call("ping", {})), (Values{std::string("pong")}));
    // 24 announced frames of 256 MiB cost about what their single bytes do.
    EXPECT_LT(heapInUse(), before + 4 * 1024 * 1024) << "held while the attack goes on";

    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    client->invalidate();
    EXPECT_TRUE(heapFallsTo(before + 256 * 1024)) << heapInUse() - before << " bytes still held";
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    listener->invalidate();
}

TEST(ServiceLimits, AHalfSentFrameIsCutOffAtItsDeadlineWhileAnIdleConnectionStays) {
    TempDir dir;
    Loop loop;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(pingService());
                                         connection->setFrameDeadline(200ms);
                                         return true;
                                     });
    listener->resume();
    auto idle = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    idle->resume();
    EXPECT_EQ(loop.run(idle->call("ping", {})), (Values{std::string("pong")}));

    const auto announced = header(1000);
    struct Case {
        const char* what;
        std::size_t headerBytes;
        std::size_t bodyBytes;
    };
    const Case cases[] = {{"half a header", 4, 0}, {"a header and part of its body", 8, 10}};
    for (const auto& c : cases) {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, announced.data(), c.headerBytes, MSG_NOSIGNAL), static_cast<ssize_t>(c.headerBytes));
        const std::string body(c.bodyBytes, 'x');
        ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
        EXPECT_TRUE(closedByPeer(fd, 20s)) << c.what;
        ::close(fd);
    }
    // Silent for longer than the deadline, and still there: only a frame started is timed.
    EXPECT_TRUE(idle->isValid());
    EXPECT_EQ(loop.run(idle->call("ping", {})), (Values{std::string("pong")}));
    idle->invalidate();
    listener->invalidate();
}

TEST(ServiceLimits, TotalCapRefusesTheExcessAtOnceAndFreesPlacesAsConnectionsEnd) {
    TempDir dir;
    Loop loop;
    std::promise<std::string> refused;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(pingService());
                                         return true;
                                     });
    listener->setLimits(ListenerLimits{100, 3, 100ms});
    std::once_flag first;
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string& reason) {
        std::call_once(first, [&] { refused.set_value(reason); });
    });
    listener->resume();

    std::vector<std::shared_ptr<Connection>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true)));
        clients.back()->resume();
        EXPECT_EQ(loop.run(clients.back()->call("ping", {})), (Values{std::string("pong")}));
    }
    const int fourth = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(closedByPeer(fourth, 20s));
    ::close(fourth);
    EXPECT_EQ(refused.get_future().get(), "the service already has 3 connections, the most it takes");

    // One leaves; a newcomer takes its place.
    clients.front()->invalidate();
    auto newcomer = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    newcomer->resume();
    Values answer;
    for (int tries = 0; tries < 100 && answer.empty(); ++tries) {
        // The service may not have seen the first one go yet.
        try {
            answer = loop.run(newcomer->call("ping", {}));
        } catch (const TransportError&) {
            std::this_thread::sleep_for(20ms);
            newcomer = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
            newcomer->resume();
        }
    }
    EXPECT_EQ(answer, (Values{std::string("pong")}));
    for (auto& client : clients) client->invalidate();
    newcomer->invalidate();
    listener->invalidate();
}

TEST(ServiceLimits, OutOfDescriptorsTheListenerPausesInsteadOfSpinningAndRecovers) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t service = ::fork();
    if (service == 0) {
        ::close(ready[0]);
        asio::io_context io;
        int shortages = 0;
        bool served = false;
        auto listener = Listener::create(io.get_executor(), dir.socket(), PeerPolicy::forClient(true),
                                         [&](const std::shared_ptr<Connection>& connection) {
                                             served = true;
                                             connection->invalidate();
                                             return true;
                                         });
        listener->setLimits(ListenerLimits{64, 1024, 100ms});
        listener->setShortageHandler([&](const std::string&) { ++shortages; });
        listener->resume();
        // No descriptor left for an accepted connection.
        const int spare = ::open("/dev/null", O_RDONLY);
        const rlimit tight{static_cast<rlim_t>(spare), static_cast<rlim_t>(spare) + 64};
        if (spare < 0 || ::close(spare) != 0 || ::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(100);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(101);
        io.run_for(600ms);
        const int pausesWhileShort = shortages;
        // Descriptors come back: the waiting client is served.
        const rlimit loose{static_cast<rlim_t>(spare) + 64, static_cast<rlim_t>(spare) + 64};
        ::setrlimit(RLIMIT_NOFILE, &loose);
        for (int i = 0; i < 50 && !served; ++i) io.run_for(100ms);
        if (!served) ::_exit(102);
        ::_exit(std::min(pausesWhileShort, 99));
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const int fd = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, 0), service);
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    // A pause of 100 ms over 600 ms: a handful of tries, not thousands.
    EXPECT_GE(WEXITSTATUS(status), 2);
    EXPECT_LE(WEXITSTATUS(status), 10);
}
