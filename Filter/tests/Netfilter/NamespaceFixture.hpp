#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "TestSockets.hpp"

namespace tervanquil::netfilter::testing {

bool isRoot();

// Runs a shell command; returns its exit status (-1 when it could not run).
int shell(const std::string& command);

// A network namespace of the test's own ("ip netns add"), with loopback up,
// deleted at the end. Nothing a test does inside reaches the machine's own
// network, routes or firewall.
class NetworkNamespace {
public:
    // Nothing, with the reason in `whyNot`, when not root or refused.
    static std::unique_ptr<NetworkNamespace> create(std::string& whyNot);
    ~NetworkNamespace();

    const std::string& name() const { return name_; }
    // "ip netns exec NAME " to prefix commands with.
    std::string exec() const { return "ip netns exec " + name_ + " "; }

    // While alive, the calling thread (and processes it starts) is inside
    // the namespace.
    class Entered {
    public:
        explicit Entered(const NetworkNamespace& space);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        int original_ = -1;
    };

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Two namespaces joined by a veth pair: the client side is where the code
// under test runs, the server side only answers.
class NamespacePair {
public:
    static constexpr const char* clientAddress4 = "10.211.0.1";
    static constexpr const char* serverAddress4 = "10.211.0.2";
    static constexpr const char* clientAddress6 = "fd00:211::1";
    static constexpr const char* serverAddress6 = "fd00:211::2";

    static std::unique_ptr<NamespacePair> create(std::string& whyNot);

    const NetworkNamespace& client() const { return *client_; }
    const NetworkNamespace& server() const { return *server_; }

    // A socket in the server namespace: a TCP listener or a bound UDP socket.
    Fd serve(int family, int type, std::uint16_t port) const;
    // A client socket, in the calling thread's namespace, that starts its
    // flow without waiting: a non-blocking TCP connect, or one datagram on a
    // connected UDP socket.
    static Fd open(int family, int type, std::uint16_t port);
    // What the client saw within 5 s: 0 for a working flow (TCP connected,
    // or the datagram reached the server), else the errno it got.
    static int outcome(int type, int clientFd, int serverFd);
    // Room for the longest headers a user may put on a packet (an IPv6
    // routing header of 2,040 bytes): jumbo frames on the pair, as on such a
    // link, and segment routing headers taken in on the server side.
    bool carryLongHeaders() const;

private:
    std::unique_ptr<NetworkNamespace> client_, server_;
};

// A private directory for rule scripts, removed with what it holds.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory();
    ~ScratchDirectory();
};

// Runs the test on the client side of a namespace pair (skipped when that
// cannot be made). A derived SetUp() calls this one and returns when
// IsSkipped().
class ClientSideTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<NetworkNamespace::Entered> inside;
    ScratchDirectory scratch;
};

// A cgroup v2 directory of the test's own, removed at the end (its
// processes must have exited by then).
class TestCgroup {
public:
    static std::unique_ptr<TestCgroup> create(std::string& whyNot);
    ~TestCgroup();
    const std::filesystem::path& path() const { return path_; }

    // Moves this whole process into the cgroup until the object goes, so a
    // program attached there sees only us.
    bool enter();

private:
    explicit TestCgroup(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    std::filesystem::path original_;
};

} // namespace tervanquil::netfilter::testing
