/*
 * Reachability::canConnect tries a TCP connection to a host and port within a time-out and
 * resolves to true or false; run drives it to completion. The cases cover an open port, a closed
 * port, port zero and a handshake that never finishes. OnceFlag::claim is checked under a thread
 * race, where it must succeed exactly once.
 */
#include "SystemProbeKit/Reachability.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using tervanquil::probe::testing::run;

namespace {
// Binding port 0 lets the system choose a free loopback port, which is then read back.
std::uint16_t openLoopbackPort(asio::ip::tcp::acceptor& acceptor, int backlog = asio::socket_base::max_listen_connections) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(backlog);
    return acceptor.local_endpoint().port();
}
} // namespace

TEST(Reachability, OpenLoopbackPortAnswersTrue) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const auto port = openLoopbackPort(acceptor);
    EXPECT_TRUE(run(Reachability::canConnect("127.0.0.1", port, 10)));
    // The name form must resolve and reach the same listener.
    EXPECT_TRUE(run(Reachability::canConnect("localhost", port, 10)));
}

TEST(Reachability, ClosedLoopbackPortAnswersFalseBeforeTheTimeOut) {
    std::uint16_t port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io);
        port = openLoopbackPort(acceptor);
    }  // closed again: nothing listens there now
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(Reachability::canConnect("127.0.0.1", port, 30)));
    // Refusal must end the attempt long before the 30 time-out runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(Reachability, UnusablePortAnswersFalseAtOnce) {
    EXPECT_FALSE(run(Reachability::canConnect("127.0.0.1", 0, 10)));
}

TEST(Reachability, NoTimeLeftAnswersFalseWhileTheHandshakeHangs) {
    // A listener that never accepts and has a full queue drops new
    // handshakes, so the connection can only end by the time-out.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    // A backlog of 0 keeps the accept queue as small as the system allows.
    const auto port = openLoopbackPort(acceptor, 0);
    std::vector<int> queued;
    // Four non-blocking connects fill that queue. Their results are ignored because the attempts
    // are meant to stay pending.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    EXPECT_FALSE(run(Reachability::canConnect("127.0.0.1", port, 0)));
    // Zero and negative time-outs must both answer false instead of waiting on the hung handshake.
    EXPECT_FALSE(run(Reachability::canConnect("127.0.0.1", port, -1)));
    for (const int fd : queued) ::close(fd);
}

TEST(OnceFlag, ExactlyOneClaimWinsAmongThreads) {
    OnceFlag flag;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // Eight threads race on one flag, and only the claim that wins counts.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { if (flag.claim()) ++winners; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    // Once won, the flag stays claimed.
    EXPECT_FALSE(flag.claim());
}
