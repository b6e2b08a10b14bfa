// What a hostile local user can make a service hold: connections, memory and
// descriptors. Each attack runs against a real listener while a legitimate
// client keeps being answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <utility>
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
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

// Caps on connections, with accepting paused for 100 ms at a shortage.
ListenerLimits connectionCaps(std::size_t perUser, std::size_t total) {
    ListenerLimits limits;
    limits.connectionsPerUser = perUser;
    limits.connections = total;
    limits.acceptBackoff = 100ms;
    return limits;
}

std::filesystem::path thisExecutable() { return std::filesystem::canonical("/proc/self/exe"); }

// Whether the peer has closed `fd`, waiting at most `limit` for it.
// Whether the service closed the connection within the time; what it says
// before it does (why it cut the peer off) is read past.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || errno != EAGAIN;
    }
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
    listener->setLimits(connectionCaps(perUser, 64));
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

// Whether a process of `uid` that connects now gets an answer to its ping,
// rather than the connection closed in its face.
bool answeredAs(uid_t uid, const std::filesystem::path& socket) {
    const auto ping = FrameCodec::encode(Message{MessageKind::call, 1, "ping", {}, {}});
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
        const int fd = platformkit::testing::connectRaw(socket);
        if (fd < 0) ::_exit(4);
        if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) ::_exit(1);
        // A reply, not the reason it was turned away.
        unsigned char head[8];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) ::_exit(1);
        Bytes body(FrameCodec::bodySize(head));
        if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) ::_exit(1);
        ::_exit(FrameCodec::decodeBody(body).kind == MessageKind::reply ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ServiceLimits, UsersTogetherCannotTakeThePlacesKeptForRootAndTheUserAtTheComputer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as several users";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Loop loop;
    // The filter's caps, scaled down: 4 users of 3 silent connections each
    // would hold all 12 places.
    constexpr uid_t atTheComputer = 1000;
    const uid_t attackers[] = {65531, 65532, 65533, 65534};
    std::atomic<int> admitted = 0, refused = 0;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::executable(thisExecutable()),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(pingService());
                                         ++admitted;
                                         return true;
                                     });
    auto limits = connectionCaps(3, 12);
    limits.reserved = 6;
    limits.reserveFor = [](uid_t uid) { return uid == 0 || uid == atTheComputer; };
    listener->setLimits(limits);
    std::mutex lock;
    std::vector<std::string> reasons;
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string& reason) {
        std::lock_guard guard(lock);
        reasons.push_back(reason);
        ++refused;
    });
    listener->resume();

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    // A failed assertion leaves no attacker behind.
    struct Reaper {
        std::vector<pid_t>& children;
        ~Reaper() {
            for (const pid_t child : children) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    } reaper{children};
    for (const uid_t uid : attackers) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            std::vector<int> held;
            for (int i = 0; i < 3; ++i) held.push_back(platformkit::testing::connectRaw(dir.socket()));
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            char wait;
            if (::read(release[0], &wait, 1) < 0) ::_exit(6);
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    for (int i = 0; i < 2000 && admitted + refused < 12; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(admitted, 6) << "the places open to everyone";

    // Root and the user at the computer get through; one more user does not.
    EXPECT_TRUE(answeredAs(0, dir.socket()));
    EXPECT_TRUE(answeredAs(atTheComputer, dir.socket()));
    EXPECT_FALSE(answeredAs(65530, dir.socket()));
    // The socket is closed before the refusal is told.
    for (int i = 0; i < 2000 && refused < 7; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(reasons.size(), 7u);
        EXPECT_EQ(reasons.back(),
                  "the service already has 6 connections; the other 6 are kept for the users who must always get "
                  "through");
    }

    for (std::size_t i = 0; i < children.size(); ++i) ASSERT_EQ(::write(release[1], "x", 1), 1);
    for (const pid_t child : std::exchange(children, {})) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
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
    listener->setLimits(connectionCaps(100, 3));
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
        listener->setLimits(connectionCaps(64, 1024));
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

namespace {

constexpr std::size_t megabyte = 1024 * 1024;

// Whole frames read from `fd` until `count` came or the peer closed; how many came.
std::size_t readFrames(int fd, std::size_t count) {
    std::size_t frames = 0;
    std::vector<unsigned char> buffer(64 * 1024);
    while (frames < count) {
        unsigned char head[8];
        if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) break;
        std::size_t left = (std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) | (std::size_t{head[6]} << 8) |
                           std::size_t{head[7]};
        while (left > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
            if (n <= 0) return frames;
            left -= static_cast<std::size_t>(n);
        }
        ++frames;
    }
    return frames;
}

// A raw connection whose peer the service sees as `uid`. Only this thread
// takes the other user's id (the raw system call, not the C library's, which
// would change every thread's); the kernel records it as the socket connects.
int connectRawAs(uid_t uid, const std::filesystem::path& socket) {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return -1;
    const int fd = platformkit::testing::connectRaw(socket);
    [[maybe_unused]] const long back = ::syscall(SYS_setresuid, -1, 0, -1);
    return fd;
}

// One whole frame from `fd`, waiting at most 30 s for it; nothing when the
// peer closed or none came.
std::optional<Message> readMessage(int fd) {
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char head[8];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    Bytes body((std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) | (std::size_t{head[6]} << 8) |
               std::size_t{head[7]});
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return std::nullopt;
    return FrameCodec::decodeBody(body);
}

// Whether `fd`'s ping is answered: the service holds its place once it is,
// and it was turned away where it is not.
bool pinged(int fd) {
    const auto frame = FrameCodec::encode(Message{MessageKind::call, 1, "ping", {}, {}});
    if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return false;
    const auto reply = readMessage(fd);
    return reply && reply->kind == MessageKind::reply;
}

// Waits, bounded, until the service has read all that was sent on `fd`. Its
// one thread handles what it read before it reads from any other peer.
bool readByService(int fd) {
    for (int i = 0, unread = 1; i < 3000; ++i) {
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void sendCall(int fd, std::uint64_t id, const std::string& selector) {
    const auto frame = FrameCodec::encode(Message{MessageKind::call, id, selector, {}, {}});
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

// A service whose clients all run this test's executable, under whatever uid
// they connect as; its socket's directory is open to them.
std::shared_ptr<Listener> serviceForAnyUser(Loop& loop, const TempDir& dir, std::shared_ptr<Interface> interface,
                                            const ListenerLimits& limits) {
    ::chmod(dir.path().c_str(), 0711);
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::executable(thisExecutable()),
                                     [interface](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    listener->setLimits(limits);
    listener->resume();
    return listener;
}

constexpr uid_t otherUser = 65534;


}  // namespace

// A peer that calls for large replies and reads none would have them pile up
// in the service; it is read no further until its backlog drains, while a
// client that reads is served throughout, and every call still gets its one
// answer once the peer reads.
TEST(ServiceLimits, APeerThatCallsAndNeverReadsIsNotReadUntilItsBacklogDrains) {
    TempDir dir;
    Loop loop;
    std::atomic<int> served = 0;
    auto interface = std::make_shared<Interface>();
    interface->method("list", {Absent{}}, [&](Call, Reply reply) {
        ++served;
        reply({Bytes(megabyte, 'r')});
    });
    // Together the two attackers would owe more than the service lets all
    // connections owe, so both bounds are at work.
    ListenerLimits limits;
    limits.backlog = {.bytes = 4 * megabyte, .calls = 8};
    limits.backlogBytes = 6 * megabyte;
    auto listener = serviceForAnyUser(loop, dir, interface, limits);
    const std::size_t before = heapInUse();

    constexpr std::size_t calls = 64;
    const auto frame = FrameCodec::encode(Message{MessageKind::call, 1, "list", {}, {}});
    std::vector<int> attackers;
    // They are another user's: what one user leaves unread never costs
    // another user a reply.
    for (int i = 0; i < 2; ++i) {
        const int fd = connectRawAs(otherUser, dir.socket());
        ASSERT_GE(fd, 0);
        for (std::size_t call = 0; call < calls; ++call) {
            ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        }
        attackers.push_back(fd);
    }
    // A client that reads gets its answers meanwhile; on the one thread of
    // the loop its round trips also give the attackers' connections every
    // chance to read on.
    auto client = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    client->resume();
    constexpr int clientCalls = 30;
    for (int i = 0; i < clientCalls; ++i) {
        const auto reply = loop.run(client->call("list", {}));
        ASSERT_EQ(bytesAt(reply, 0, "list").value_or(Bytes()).size(), megabyte);
    }
    const int attackerCallsServed = served - clientCalls;
    EXPECT_LE(attackerCallsServed, 2 * 8) << "calls of peers that read nothing kept being served";
    EXPECT_LT(heapInUse(), before + 24 * megabyte) << (heapInUse() - before) / megabyte << " MiB held";

    // They read at last: every call is answered, once.
    for (int fd : attackers) {
        EXPECT_EQ(readFrames(fd, calls), calls);
        ::close(fd);
    }
    client->invalidate();
    EXPECT_TRUE(heapFallsTo(before + megabyte)) << (heapInUse() - before) / 1024 << " KiB still held";
    listener->invalidate();
}

// Calls written together are all read before the first of their replies
// exists, so stopping to read comes too late to bound them. Each reply is
// counted before it is queued: peers of the lesser share that read nothing
// are owed at most that share together, and every call is still answered
// once, by its reply or by the reason it was not sent.
TEST(ServiceLimits, RepliesToCallsReadTogetherAreCountedBeforeTheyAreQueued) {
    TempDir dir;
    Loop loop;
    std::mutex mutex;
    std::vector<Reply> held;
    auto interface = std::make_shared<Interface>();
    interface->method("list", {Absent{}}, [&](Call, Reply reply) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
    });
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    ListenerLimits limits;
    limits.backlog = {.bytes = 4 * megabyte, .calls = 8};
    limits.lesserBacklogBytes = 6 * megabyte;
    // Every call is served at once here, the most replies that can come.
    limits.lesserCallsInProgress = 64;
    limits.intakeFor = [](uid_t) { return IntakeAllowance{FrameCodec::maxBodySize, true}; };
    listener->setLimits(limits);
    listener->resume();

    constexpr std::size_t peers = 8, calls = 8;
    std::vector<unsigned char> together;
    for (std::uint64_t id = 1; id <= calls; ++id) {
        const auto frame = FrameCodec::encode(Message{MessageKind::call, id, "list", {}, {}});
        together.insert(together.end(), frame.begin(), frame.end());
    }
    std::vector<int> attackers;
    for (std::size_t i = 0; i < peers; ++i) {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, together.data(), together.size(), MSG_NOSIGNAL), static_cast<ssize_t>(together.size()));
        attackers.push_back(fd);
    }
    // Every call is read, and only then answered.
    const auto allRead = [&] {
        std::lock_guard lock(mutex);
        return held.size() == peers * calls;
    };
    for (int i = 0; i < 6000 && !allRead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(allRead());
    {
        std::lock_guard lock(mutex);
        for (auto& reply : held) reply({Bytes(megabyte, 'r')});
        held.clear();
    }

    // What they are owed is what they read at last: one answer per call,
    // and no more than the share in replies (one larger reply aside).
    std::size_t owed = 0;
    for (int fd : attackers) {
        const timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::size_t frames = 0;
        unsigned char head[8];
        std::vector<unsigned char> body;
        while (frames < calls && ::recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head)) {
            body.resize((std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) | (std::size_t{head[6]} << 8) |
                        std::size_t{head[7]});
            if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) break;
            owed += sizeof head + body.size();
            ++frames;
        }
        EXPECT_EQ(frames, calls);
        ::close(fd);
    }
    EXPECT_LE(owed, 7 * megabyte + 64 * 1024) << owed / megabyte << " MiB of replies were held for peers that read none";
    listener->invalidate();
}

// Withdrawing its calls frees nothing the service does not free itself: a
// peer cannot shed the calls it has in progress and go on calling.
TEST(ServiceLimits, WithdrawnCallsStillCountUntilTheServiceAnswersThem) {
    TempDir dir;
    Loop loop;
    std::mutex mutex;
    std::vector<Reply> held;
    auto interface = pingService();
    interface->method("hold", {false}, [&](Call, Reply reply) {
        std::lock_guard lock(mutex);
        held.push_back(reply);
    });
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    ListenerLimits limits;
    limits.backlog = {.bytes = megabyte, .calls = 2};
    listener->setLimits(limits);
    listener->resume();

    const int fd = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    // Each call withdrawn at once, while the connection is still below the
    // cap on calls in progress.
    std::vector<Message> frames;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        frames.push_back({MessageKind::call, id, "hold", {}, {}});
        frames.push_back({MessageKind::cancel, id, {}, {}, {}});
    }
    frames.push_back({MessageKind::call, 4, "ping", {}, {}});
    for (const auto& message : frames) {
        const auto frame = FrameCodec::encode(message);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // Round trips of another client on the loop's one thread give the
    // attacker's connection every chance to read on.
    auto client = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    client->resume();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(loop.run(client->call("ping", {})), (Values{std::string("pong")}));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), 2u) << "withdrawn calls made room for more";
        // Both answered at last; only then are the third and the ping read.
        for (const Reply& reply : held) EXPECT_TRUE(reply({true}));
        held.clear();
    }
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 3; ++i) {
        unsigned char head[8];
        ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
        Bytes body((std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) | (std::size_t{head[6]} << 8) |
                   std::size_t{head[7]});
        ASSERT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
        order.push_back(FrameCodec::decodeBody(body).id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 4}));
    ::close(fd);
    client->invalidate();
    listener->invalidate();
}

// The frame deadline is for a peer that stops sending, not for a large frame
// that takes long to cross: both ends receive one, paced slower in all than
// the deadline, and neither cuts it off. (A frame that stops half-way is cut,
// as the test above shows.)
TEST(ServiceLimits, AFrameThatKeepsComingIsNotCutHoweverLongItTakesInAll) {
    constexpr auto deadline = 300ms;
    constexpr auto pause = 30ms;
    constexpr int pieces = 20;  // 600 ms in all, twice the deadline
    const std::string payload(4000, 'p');
    const auto sendPaced = [&](int fd, const Bytes& frame) {
        const std::size_t piece = frame.size() / pieces + 1;
        for (std::size_t at = 0; at < frame.size(); at += piece) {
            const std::size_t length = std::min(piece, frame.size() - at);
            if (::send(fd, frame.data() + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
            std::this_thread::sleep_for(pause);
        }
        return true;
    };

    // The service reads a slow call.
    {
        TempDir dir;
        Loop loop;
        auto interface = std::make_shared<Interface>();
        interface->method("echo", {Absent{}}, [](Call call, Reply reply) { reply(call.arguments); });
        auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                         [&](const std::shared_ptr<Connection>& connection) {
                                             connection->setExportedInterface(interface);
                                             connection->setFrameDeadline(deadline);
                                             return true;
                                         });
        listener->resume();
        const int fd = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendPaced(fd, FrameCodec::encode(Message{MessageKind::call, 7, "echo", {payload}, {}})));
        EXPECT_EQ(readFrames(fd, 1), 1u) << "the service cut off a call that kept coming";
        ::close(fd);
        listener->invalidate();
    }
    // The client reads a slow reply.
    {
        TempDir dir;
        Loop loop;
        platformkit::testing::RawListener service(dir.socket());
        auto client = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
        client->setFrameDeadline(deadline);
        client->resume();
        auto answer = loop.start(client->call("echo", {payload}));
        const int fd = service.accept();
        ASSERT_GE(fd, 0);
        unsigned char head[8];
        ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 8);
        Bytes body(FrameCodec::bodySize(std::span<const std::uint8_t, 8>(head, 8)));
        ASSERT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
        const auto call = FrameCodec::decodeBody(body);
        ASSERT_TRUE(sendPaced(fd, FrameCodec::encode(Message{MessageKind::reply, call.id, {}, {payload}, {}})));
        Values reply;
        EXPECT_NO_THROW(reply = answer.get()) << "the client cut off a reply that kept coming";
        EXPECT_EQ(reply, (Values{payload}));
        client->invalidate();
        ::close(fd);
    }
}

// One-way notices (a blocked connection, say) to a peer that reads none pile
// up no further than the cap; the rest are dropped, as notices to a peer
// that is gone would be.
TEST(ServiceLimits, NoticesToAPeerThatReadsNoneStopAtTheCap) {
    TempDir dir;
    Loop loop;
    std::promise<std::shared_ptr<Connection>> accepted;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         accepted.set_value(connection);
                                         return true;
                                     });
    listener->resume();
    const int fd = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    auto connection = accepted.get_future().get();
    const std::size_t before = heapInUse();
    constexpr std::size_t sent = 4 * Connection::maxQueuedNotices;
    const std::string text(8 * 1024, 'n');
    for (std::size_t i = 0; i < sent; ++i) EXPECT_TRUE(connection->send("blocked", {text}));
    loop.run([]() -> asio::awaitable<void> { co_return; }());  // the sends are in
    EXPECT_LT(heapInUse(), before + Connection::maxQueuedNotices * (text.size() + 256) + megabyte)
        << (heapInUse() - before) / 1024 << " KiB held";

    // Those within the cap still arrive once the peer reads.
    EXPECT_EQ(readFrames(fd, Connection::maxQueuedNotices), Connection::maxQueuedNotices);
    connection->invalidate();
    ::close(fd);
    listener->invalidate();
}

// Frames on their way in are bounded for all peers together, and peers of
// the lesser share cannot take what the others need: two of them holding
// half-sent frames fill their share, the next one of theirs is refused with
// the limit, and a peer of the whole share is still taken in in full.
TEST(ServiceLimits, PeersTogetherCannotHoldMoreIncomingBytesThanTheirShare) {
    TempDir dir;
    Loop loop;
    constexpr std::size_t frame = 400 * 1024;
    ListenerLimits limits;
    limits.intakeBytes = 1024 * 1024;
    limits.lesserIntakeBytes = 512 * 1024;
    // Allowances in the order the peers connect.
    std::mutex mutex;
    std::vector<IntakeAllowance> allowances = {{2 * frame, true}, {2 * frame, true}, {2 * frame, true}, {2 * frame, false}};
    limits.intakeFor = [&](uid_t) {
        std::lock_guard lock(mutex);
        const auto next = allowances.front();
        allowances.erase(allowances.begin());
        return next;
    };
    std::atomic<int> served = 0;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         auto interface = std::make_shared<Interface>();
                                         interface->method("take", {false}, [&](Call, Reply reply) {
                                             ++served;
                                             reply({true});
                                         });
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    listener->setLimits(limits);
    listener->resume();

    const auto whole = FrameCodec::encode(Message{MessageKind::call, 1, "take", {Bytes(frame - 64, 1)}, {}});
    // A peer that sends the first `bytes` of the frame.
    const auto sendPart = [&](std::size_t bytes) {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        EXPECT_GE(fd, 0);
        // One the service refuses may be cut off before all of it went.
        [[maybe_unused]] const ssize_t sent = ::send(fd, whole.data(), bytes, MSG_NOSIGNAL);
        return fd;
    };
    const auto toldWithin = [](int fd) -> std::optional<Message> {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
        Bytes all;
        std::uint8_t buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
        try {
            return FrameCodec::decode(all);
        } catch (const FrameError&) {
            return std::nullopt;
        }
    };

    // A half-sent frame holds some 380 KiB of the lesser share (512 KiB)
    // once read, and leaves too little for a second one.
    const int first = sendPart(frame - 1024);
    for (int i = 0, unread = 1; i < 1000 && unread > 0; ++i) {
        ASSERT_EQ(::ioctl(first, SIOCOUTQ, &unread), 0);
        if (unread > 0) std::this_thread::sleep_for(5ms);
    }
    const int second = sendPart(frame - 1024);
    const auto refused = toldWithin(second);
    ASSERT_TRUE(refused) << "the second peer of the lesser share was not told it was refused";
    EXPECT_EQ(refused->kind, MessageKind::failure);
    EXPECT_EQ(refused->id, 0u);
    EXPECT_NE(refused->text.find("524288 bytes"), std::string::npos) << refused->text;
    const int holding = first;

    // The other is still served once it sends the rest, and what it held
    // is free again for the next.
    ASSERT_EQ(::send(holding, whole.data() + frame - 1024, whole.size() - (frame - 1024), MSG_NOSIGNAL),
              ssize_t(whole.size() - (frame - 1024)));
    for (int i = 0; i < 500 && served < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(served, 1);
    const int third = sendPart(whole.size());
    // A peer of the whole share is taken in beside it.
    const int fourth = sendPart(whole.size());
    for (int i = 0; i < 500 && served < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served, 3);
    for (int fd : {first, second, third, fourth}) ::close(fd);
    listener->invalidate();
}

// The places of calls served at once go to the users waiting in turn: one
// user's many waiting calls cannot keep another user's single call waiting
// behind all of them.
TEST(ServiceLimits, APlaceThatComesFreeGoesToTheUsersWaitingInTurn) {
    for (const bool lesser : {true, false}) {
        SCOPED_TRACE(lesser ? "peers of the lesser share" : "peers of the full share");
        TempDir dir;
        Loop loop;
        std::mutex mutex;
        std::vector<std::pair<uid_t, Reply>> held;
        bool closing = false;
        auto interface = std::make_shared<Interface>();
        interface->method("hold", {false}, [&](Call call, Reply reply) {
            std::lock_guard lock(mutex);
            if (!closing) held.emplace_back(call.peer.uid, std::move(reply));
        });
        ListenerLimits limits;
        limits.lesserCallsInProgress = 1;
        limits.callsInProgress = 1;
        limits.intakeFor = [lesser](uid_t) { return IntakeAllowance{FrameCodec::maxBodySize, lesser}; };
        auto listener = serviceForAnyUser(loop, dir, interface, limits);
        const auto heldCount = [&] {
            std::lock_guard lock(mutex);
            return held.size();
        };
        const auto waitForHeld = [&](std::size_t count) {
            for (int i = 0; i < 3000 && heldCount() < count; ++i) std::this_thread::sleep_for(10ms);
            return heldCount() == count;
        };

        // One user's call holds the only place, and eight more of that user
        // wait on connections of their own; then another user's one call.
        std::vector<int> attackers;
        for (int i = 0; i < 9; ++i) {
            attackers.push_back(connectRawAs(otherUser, dir.socket()));
            ASSERT_GE(attackers.back(), 0);
            sendCall(attackers.back(), 1, "hold");
            if (i == 0) {
                ASSERT_TRUE(waitForHeld(1));
            }
            // Read, and so waiting, before the next.
            ASSERT_TRUE(readByService(attackers.back()));
        }
        const int victim = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(victim, 0);
        sendCall(victim, 1, "hold");
        ASSERT_TRUE(readByService(victim));

        // The place goes round: answering the call that holds it serves the
        // next one, and the other user's comes second at the latest.
        std::size_t servedBeforeVictim = 0;
        for (std::size_t answered = 0; answered < 10; ++answered) {
            ASSERT_TRUE(waitForHeld(1)) << "no call holds the place after " << answered << " answers";
            auto current = [&] {
                std::lock_guard lock(mutex);
                auto first = std::move(held.front());
                held.erase(held.begin());
                return first;
            }();
            if (current.first != otherUser) break;
            ++servedBeforeVictim;
            current.second({true});
        }
        EXPECT_LE(servedBeforeVictim, 2u) << "the other user's call waited behind " << servedBeforeVictim
                                          << " calls of one user";
        // The calls still held are answered now, and any served later at once.
        {
            std::lock_guard lock(mutex);
            closing = true;
            held.clear();
        }
        for (int fd : attackers) ::close(fd);
        ::close(victim);
        listener->invalidate();
    }
}

// What a user who reads nothing is owed is bounded for the user, however
// many connections it spreads its calls over: one reply beyond the limit
// between them all, not one each. Another user who is owed nothing still
// gets its reply, even one larger than all that is left, and a refusal
// names what is really full.
TEST(ServiceLimits, AUserIsOwedOneReplyBeyondTheLimitHoweverManyItsConnections) {
    struct Case {
        const char* name;
        bool lesser;
    };
    for (const Case& c : {Case{"peers of the full share", false}, Case{"peers of the lesser share", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Loop loop;
        auto interface = pingService();
        for (const auto& [name, size] : {std::pair{"big", 5 * megabyte}, std::pair{"list", 3 * megabyte},
                                         std::pair{"some", 400 * std::size_t{1024}}}) {
            interface->method(name, {Absent{}}, [size](Call, Reply reply) { reply({Bytes(size, 'r')}); });
        }
        ListenerLimits limits;
        limits.backlog = {.bytes = 4 * megabyte, .calls = 8};
        limits.backlogBytes = c.lesser ? 64 * megabyte : 4 * megabyte;
        limits.lesserBacklogBytes = 4 * megabyte;
        limits.intakeFor = [&c](uid_t) { return IntakeAllowance{FrameCodec::maxBodySize, c.lesser}; };
        auto listener = serviceForAnyUser(loop, dir, interface, limits);

        // Eight connections of one user, a listing each, none read.
        std::vector<int> attackers;
        for (int i = 0; i < 8; ++i) {
            attackers.push_back(connectRawAs(otherUser, dir.socket()));
            ASSERT_GE(attackers.back(), 0);
            sendCall(attackers.back(), 1, "list");
        }
        std::size_t owed = 0, refused = 0;
        for (int fd : attackers) {
            const auto message = readMessage(fd);
            ASSERT_TRUE(message);
            if (message->kind == MessageKind::reply) owed += 3 * megabyte;
            if (message->kind == MessageKind::failure) ++refused;
        }
        // Read only now, in order: the replies that went were held meanwhile.
        EXPECT_LE(owed, 3 * megabyte) << owed / megabyte << " MiB of replies were held for one user who read none";
        EXPECT_EQ(refused, 7u);

        // Another user owed nothing: a reply beyond all that is left, while
        // the first user's unread reply holds more than the service's room.
        const int holder = connectRawAs(otherUser, dir.socket());
        ASSERT_GE(holder, 0);
        sendCall(holder, 1, "big");
        ASSERT_TRUE(readByService(holder));
        const int victim = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(victim, 0);
        sendCall(victim, 1, "list");
        auto reply = readMessage(victim);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, MessageKind::reply) << reply->text;

        // Owed a little on one connection, the user is refused a little more
        // on another, and the reason names what is full: not this client.
        sendCall(victim, 2, "some");
        ASSERT_TRUE(readByService(victim));
        const int second = platformkit::testing::connectRaw(dir.socket());
        ASSERT_GE(second, 0);
        sendCall(second, 1, "some");
        reply = readMessage(second);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, MessageKind::failure);
        EXPECT_EQ(reply->text.find("this client has not read"), std::string::npos) << reply->text;
        EXPECT_NE(reply->text.find(c.lesser ? "other users' replies" : "for all clients together"), std::string::npos)
            << reply->text;
        reply = readMessage(victim);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, MessageKind::reply) << reply->text;
        ::close(second);
        for (int fd : attackers) ::close(fd);
        ::close(holder);
        ::close(victim);
        listener->invalidate();
    }
}

// A connection of the lesser share that leaves what it is owed unread holds
// room the other users need: it is ended after a while. One that reads,
// however slowly, and one that is owed nothing stay.
// A peer of the lesser share must take what it is sent within the deadline:
// it is judged by what it still owes, so one that reads nothing, and one that
// takes a little now and then to look alive while it holds a large reply,
// are both ended; one that takes its reply as it comes, and one owed
// nothing, stay.
TEST(ServiceLimits, AConnectionThatLeavesItsRepliesUnreadIsEndedAfterAWhile) {
    TempDir dir;
    Loop loop;
    auto interface = pingService();
    interface->method("list", {Absent{}}, [](Call, Reply reply) { reply({Bytes(4 * megabyte, 'r')}); });
    ListenerLimits limits;
    limits.backlog.unreadDeadline = 2s;
    limits.intakeFor = [](uid_t) { return IntakeAllowance{FrameCodec::maxBodySize, true}; };
    auto listener = serviceForAnyUser(loop, dir, interface, limits);

    const int unread = connectRawAs(otherUser, dir.socket());
    const int idle = connectRawAs(otherUser, dir.socket());
    const int dribbling = platformkit::testing::connectRaw(dir.socket());
    // A user of its own: each user is owed one such reply at a time.
    const int reading = connectRawAs(otherUser - 1, dir.socket());
    for (const int fd : {unread, idle, dribbling, reading}) ASSERT_GE(fd, 0);
    sendCall(unread, 1, "list");
    sendCall(dribbling, 1, "list");
    sendCall(reading, 1, "list");
    sendCall(idle, 1, "ping");
    ASSERT_TRUE(readMessage(idle));
    const auto list = readMessage(reading);
    ASSERT_TRUE(list) << "a reader that takes its reply as it comes was cut off";
    EXPECT_EQ(list->kind, MessageKind::reply);
    // A sip far more often than the deadline, of far less than is owed.
    std::size_t taken = 0;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - start < 30s) {
        std::vector<char> piece(256 * 1024);
        const ssize_t n = ::recv(dribbling, piece.data(), piece.size(), MSG_DONTWAIT);
        if (n > 0) taken += static_cast<std::size_t>(n);
        ended = n == 0 || (n < 0 && errno != EAGAIN);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(ended) << "a connection that took " << taken << " bytes of a 4 MiB reply a little at a time was not ended";
    EXPECT_LT(taken, 4 * megabyte);
    EXPECT_TRUE(closedByPeer(unread, 30s)) << "a connection that read nothing was not ended";
    pollfd idleState{idle, POLLIN, 0};
    EXPECT_EQ(::poll(&idleState, 1, 0), 0) << "a connection owed nothing was ended";
    sendCall(idle, 2, "ping");
    const auto pong = readMessage(idle);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, MessageKind::reply);
    for (const int fd : {unread, idle, dribbling, reading}) ::close(fd);
    listener->invalidate();
}

// A call whose handler puts it in a line of its own (a reply built one at a
// time) holds no place of the calls served at once while it waits there:
// the caller's other calls and another user's go between. A call that keeps
// its place still holds it.
TEST(ServiceLimits, ACallWaitingInALineOfItsOwnHoldsNoPlaceMeanwhile) {
    TempDir dir;
    Loop loop;
    std::mutex mutex;
    std::vector<Reply> lined, held;
    auto interface = pingService();
    interface->method("line", {false}, [&](Call, Reply reply) {
        reply.waitsInLine();
        std::lock_guard lock(mutex);
        lined.push_back(std::move(reply));
    });
    interface->method("hold", {false}, [&](Call, Reply reply) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
    });
    ListenerLimits limits;
    limits.callsInProgress = 1;
    auto listener = serviceForAnyUser(loop, dir, interface, limits);
    const auto answered = [](int fd, std::uint64_t id) {
        const auto message = readMessage(fd);
        return message && message->kind == MessageKind::reply && message->id == id;
    };

    const int caller = platformkit::testing::connectRaw(dir.socket());
    const int other = connectRawAs(otherUser, dir.socket());
    ASSERT_GE(caller, 0);
    ASSERT_GE(other, 0);
    for (std::uint64_t id = 1; id <= 4; ++id) sendCall(caller, id, "line");
    sendCall(caller, 5, "ping");
    EXPECT_TRUE(answered(caller, 5)) << "the caller's own call waited behind those in the line";
    sendCall(other, 1, "ping");
    EXPECT_TRUE(answered(other, 1)) << "another user's call waited behind those in the line";

    sendCall(caller, 6, "hold");
    for (int i = 0; i < 3000; ++i) {
        std::lock_guard lock(mutex);
        if (!held.empty()) break;
        std::this_thread::sleep_for(1ms);
    }
    sendCall(other, 2, "ping");
    pollfd waiting{other, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "a call was served beside one that holds the only place";
    {
        std::lock_guard lock(mutex);
        held.clear();
    }
    EXPECT_TRUE(answered(other, 2));
    {
        std::lock_guard lock(mutex);
        lined.clear();
    }
    ::close(caller);
    ::close(other);
    listener->invalidate();
}

// The uids one person may run processes under (a user's subordinate uids)
// count as that person: together they hold one user's connections, not one
// user's each, and another user still gets in.
TEST(ServiceLimits, TheUidsOfOnePersonTogetherHoldOneUsersConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as several users";
    TempDir dir;
    Loop loop;
    auto limits = connectionCaps(3, 12);
    limits.countAs = [](uid_t uid) { return uid >= 65531 && uid <= 65534 ? uid_t{65531} : uid; };
    auto listener = serviceForAnyUser(loop, dir, pingService(), limits);
    std::mutex mutex;
    std::vector<std::string> reasons;
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    });
    const auto refusals = [&] {
        std::lock_guard lock(mutex);
        return reasons.size();
    };

    std::vector<int> held;
    for (const uid_t uid : {65531, 65532, 65533, 65534})
        for (int i = 0; i < 3; ++i) held.push_back(connectRawAs(uid, dir.socket()));
    for (int i = 0; i < 2000 && refusals() < 9; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(refusals(), 9u) << "connections refused of 12 by one person's four uids";
    {
        std::lock_guard lock(mutex);
        if (!reasons.empty()) {
            EXPECT_NE(reasons.back().find("counted with the uids of user 65531"), std::string::npos) << reasons.back();
        }
    }
    const int another = connectRawAs(65530, dir.socket());
    ASSERT_GE(another, 0);
    sendCall(another, 1, "ping");
    const auto pong = readMessage(another);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, MessageKind::reply);
    held.push_back(another);
    for (const int fd : held) ::close(fd);
    listener->invalidate();
}

// Administrators may take the reserved places, and are many accounts: with
// the open places held, two of them together would fill the reserve. Its
// last places stay for root and the user at the computer, whatever the
// administrators hold, and the very last for root, whatever that user
// holds. The filter's caps, scaled down: 3 per user, 15 in all, 6 reserved,
// the last 3 of them innermost and the last of those root's.
TEST(ServiceLimits, AdministratorsTogetherCannotTakeThePlacesKeptForRootAndTheUserAtTheComputer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as several users";
    TempDir dir;
    Loop loop;
    constexpr uid_t atTheComputer = 1000;
    const uid_t administrators[] = {2001, 2002}, ordinary[] = {65531, 65532, 65533};
    auto limits = connectionCaps(3, 15);
    limits.reserved = 6;
    limits.innermost = 3;
    limits.forRoot = 1;
    limits.reserveFor = [&](uid_t uid) {
        return uid == 0 || uid == atTheComputer || std::ranges::find(administrators, uid) != std::end(administrators);
    };
    limits.innermostFor = [](uid_t uid) { return uid == 0 || uid == atTheComputer; };
    auto listener = serviceForAnyUser(loop, dir, pingService(), limits);
    std::mutex mutex;
    std::vector<std::string> reasons;
    listener->setRefusalHandler([&](const PeerCredentials&, const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    });

    std::vector<int> held;
    for (const uid_t uid : ordinary)
        for (int i = 0; i < 3; ++i) {
            held.push_back(connectRawAs(uid, dir.socket()));
            ASSERT_TRUE(pinged(held.back())) << uid;
        }
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRawAs(administrators[0], dir.socket()));
        EXPECT_TRUE(pinged(held.back())) << "an administrator takes the reserve's first places";
    }
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRawAs(administrators[1], dir.socket()));
        EXPECT_FALSE(pinged(held.back())) << "another administrator takes the last places";
    }
    held.push_back(connectRawAs(65534, dir.socket()));
    EXPECT_FALSE(pinged(held.back()));
    const auto refusals = [&] {
        std::lock_guard lock(mutex);
        return reasons.size();
    };
    // The socket is closed before the refusal is told.
    for (int i = 0; i < 2000 && refusals() < 4; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(reasons.size(), 4u);
        EXPECT_EQ(reasons.front(),
                  "the service already has 12 connections; the other 3 are kept for root and the user at this "
                  "computer");
    }
    // The user at the computer takes the innermost places but root's, and
    // root that one.
    for (const uid_t uid : {atTheComputer, atTheComputer, atTheComputer, uid_t{0}}) {
        held.push_back(connectRawAs(uid, dir.socket()));
        EXPECT_EQ(pinged(held.back()), uid == 0 || held.size() < 19) << "connection " << held.size() << " of " << uid;
    }
    for (int i = 0; i < 2000 && refusals() < 5; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(reasons.size(), 5u);
        EXPECT_EQ(reasons.back(), "the service already has 14 connections; the other 1 are kept for root");
    }
    held.push_back(connectRawAs(0, dir.socket()));
    EXPECT_FALSE(pinged(held.back())) << "every place is held";
    for (const int fd : held)
        if (fd >= 0) ::close(fd);
    listener->invalidate();
}

// Who may take the reserved places changes while they are held: another
// user comes to the computer, an administrator is one no more. Their places
// go to those who may take them now, once those find every other place
// held; the connections that held them are ended and told why. Nobody who
// may still hold a place loses it, and an ordinary user takes none. The
// filter's caps, scaled down as above.
TEST(ServiceLimits, ReservedPlacesGoToWhoMayHoldThemNowNotToWhoTookThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as several users";
    TempDir dir;
    Loop loop;
    constexpr uid_t formerSeat = 1000, newSeat = 1001, administrator = 2001, formerAdministrator = 2002;
    std::atomic<uid_t> atTheComputer = formerSeat;
    std::atomic<bool> stillAdministrator = true;
    auto limits = connectionCaps(3, 15);
    limits.reserved = 6;
    limits.innermost = 3;
    limits.forRoot = 1;
    limits.innermostFor = [&](uid_t uid) { return uid == 0 || uid == atTheComputer; };
    limits.reserveFor = [&](uid_t uid) {
        return uid == 0 || uid == atTheComputer || uid == administrator ||
               (uid == formerAdministrator && stillAdministrator);
    };
    auto listener = serviceForAnyUser(loop, dir, pingService(), limits);
    std::map<uid_t, std::vector<int>> held;
    const auto connectAs = [&](uid_t uid) {
        held[uid].push_back(connectRawAs(uid, dir.socket()));
        return pinged(held[uid].back());
    };
    // Of `uid`'s connections, those the service ended with the reason `why`.
    const auto endedSaying = [&](uid_t uid, const std::string& why, std::chrono::milliseconds wait) {
        int ended = 0;
        for (const int fd : held[uid]) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) continue;
            const auto told = readMessage(fd);
            EXPECT_TRUE(told && told->kind == MessageKind::failure && told->text == why)
                << (told ? told->text : "nothing");
            ++ended;
        }
        return ended;
    };

    for (const uid_t uid : {65531, 65532, 65533})
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(connectAs(uid)) << uid;
    for (const uid_t uid : {administrator, administrator, formerAdministrator}) ASSERT_TRUE(connectAs(uid)) << "the reserve";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(connectAs(formerSeat)) << "the innermost places but root's";
    atTheComputer = newSeat;
    stillAdministrator = false;

    const struct {
        uid_t uid;
        bool answered;
        const char* why;
    } steps[] = {
        {65534, false, "an ordinary user takes no place from anyone"},
        {newSeat, true, "the user now at the computer takes the former one's place"},
        {0, true, "root takes its own place"},
        {0, true, "and the former user's other one"},
        {administrator, true, "an administrator takes a former administrator's"},
        {newSeat, false, "the reserve is held by those who may hold it"},
    };
    for (const auto& step : steps) EXPECT_EQ(connectAs(step.uid), step.answered) << step.why;
    EXPECT_EQ(endedSaying(formerSeat, "The service gave this connection's place to another: it is kept for root and "
                                      "the user at this computer, which user 1000 no longer is.",
                          2s),
              2);
    EXPECT_EQ(endedSaying(formerAdministrator, "The service gave this connection's place to another: it is kept for "
                                               "the users who must always get through, which user 2002 no longer is.",
                          2s),
              1);
    EXPECT_EQ(endedSaying(65531, "", 100ms), 0) << "an open place stays its holder's";
    EXPECT_EQ(endedSaying(administrator, "", 100ms), 0) << "nor one its holder may still take";
    for (const auto& [uid, fds] : held)
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    listener->invalidate();
}

// A place is taken back only for a peer the policy admits: one it refuses,
// though its uid may hold the place, ends nobody's connection.
TEST(ServiceLimits, APeerThePolicyRefusesTakesNoPlaceBackFromAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as several users";
    TempDir dir;
    Loop loop;
    constexpr uid_t formerSeat = 1000, newSeat = 1001;
    std::atomic<uid_t> atTheComputer = formerSeat;
    auto limits = connectionCaps(3, 3);
    limits.reserved = 2;
    limits.innermost = 2;
    limits.forRoot = 0;
    limits.innermostFor = [&](uid_t uid) { return uid == 0 || uid == atTheComputer; };
    limits.reserveFor = limits.innermostFor;
    ::chmod(dir.path().c_str(), 0711);
    const auto interface = pingService();
    // The policy admits only the former user at the computer.
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::user(formerSeat),
                                     [interface](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    listener->setLimits(limits);
    listener->resume();
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRawAs(formerSeat, dir.socket()));
        ASSERT_TRUE(pinged(held.back())) << "place " << i;
    }
    atTheComputer = newSeat;
    const int refused = connectRawAs(newSeat, dir.socket());
    EXPECT_FALSE(pinged(refused)) << "the policy refuses the new user at the computer";
    for (const int fd : held) EXPECT_TRUE(pinged(fd)) << "every place stays its holder's";
    for (const int fd : held) ::close(fd);
    if (refused >= 0) ::close(refused);
    listener->invalidate();
}

// A call's arguments are in memory until it is served, so the bytes of its
// frame stay drawn on the intake budget until then: calls the service holds
// cannot pile up past it, and what they drew is free again once answered.
TEST(ServiceLimits, ACallsFrameCountsAgainstTheIntakeUntilItIsServed) {
    TempDir dir;
    Loop loop;
    constexpr std::size_t frame = 400 * 1024;
    std::mutex mutex;
    std::vector<Reply> held;
    auto interface = std::make_shared<Interface>();
    interface->method("hold", {false}, [&](Call, Reply reply) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
    });
    ListenerLimits limits;
    limits.intakeBytes = 1024 * 1024;
    limits.lesserIntakeBytes = 512 * 1024;
    limits.intakeFor = [](uid_t) { return IntakeAllowance{2 * frame, true}; };
    auto listener = serviceForAnyUser(loop, dir, interface, limits);
    const auto heldCount = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    const auto whole = FrameCodec::encode(Message{MessageKind::call, 1, "hold", {Bytes(frame - 64, 1)}, {}});
    const auto sendWhole = [&] {
        const int fd = platformkit::testing::connectRaw(dir.socket());
        EXPECT_GE(fd, 0);
        [[maybe_unused]] const ssize_t sent = ::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
        return fd;
    };

    const int first = sendWhole();
    for (int i = 0; i < 3000 && heldCount() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(heldCount(), 1u);
    // The first call, held unanswered, still takes some 380 KiB of the 512.
    const int second = sendWhole();
    EXPECT_TRUE(closedByPeer(second, 5000ms)) << "a second large call was taken in beside one not yet served";
    EXPECT_EQ(heldCount(), 1u);
    {
        std::lock_guard lock(mutex);
        held.clear();
    }
    const int third = sendWhole();
    for (int i = 0; i < 3000 && heldCount() < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(heldCount(), 1u) << "what an answered call drew was not given back";
    {
        std::lock_guard lock(mutex);
        held.clear();
    }
    for (const int fd : {first, second, third}) ::close(fd);
    listener->invalidate();
}
