/*
 * Builds the isolated setting the netfilter tests run in: private network namespaces and a cgroup
 * of their own, made by running `ip` commands through the shell and by writing to /proc and cgroup
 * files. NetworkNamespace owns a named namespace and deletes it on destruction. Entered moves only
 * the calling thread into a namespace and moves it back when destroyed. NamespacePair links two
 * namespaces with a veth pair. serve() makes sockets inside the server namespace, open() makes
 * them in the caller's namespace, and outcome() reports what the client saw. TestCgroup makes a
 * child of the cgroup v2 root, moves this process in, and moves it back before removing the
 * directory.
 */
#include "NamespaceFixture.hpp"

#include "Filter/Netfilter/SocketOwnerTracker.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tervanquil::netfilter::testing {

namespace {
// Shared by every uniqueName() call, so names made within one process never repeat, while the pid
// keeps concurrent test processes apart.
std::atomic<int> counter{0};

// For example, the second call in process 4321 gives "tervanquil-test-4321-1".
std::string uniqueName() {
    return "tervanquil-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}
} // namespace

bool isRoot() { return geteuid() == 0; }

// std::system returns -1 when no shell could run. A command ended by a signal is also reported as
// -1, so any nonzero result counts as failure for callers.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(std::string& whyNot) {
    if (!isRoot()) {
        whyNot = "needs root to make a network namespace of its own";
        return nullptr;
    }
    const std::string name = uniqueName();
    if (shell("ip netns add " + name + " 2>/dev/null") != 0) {
        whyNot = "the kernel refused a new network namespace (ip netns add failed)";
        return nullptr;
    }
    // Owned from here on, so an early return below deletes the namespace already added.
    std::unique_ptr<NetworkNamespace> space(new NetworkNamespace(name));
    if (shell("ip -n " + name + " link set lo up") != 0) {
        whyNot = "loopback could not be brought up in the test namespace";
        return nullptr;
    }
    return space;
}

NetworkNamespace::~NetworkNamespace() { shell("ip netns del " + name_ + " 2>/dev/null"); }

NetworkNamespace::Entered::Entered(const NetworkNamespace& space) {
    // setns changes only the calling thread, so the thread's own namespace is saved here and
    // restored by the destructor.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + space.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        // errno is saved before close() can overwrite it.
        const int error = errno;
        if (target >= 0) ::close(target);
        throw std::runtime_error(std::string("cannot enter the test namespace: ") + std::strerror(error));
    }
    ::close(target);
}

NetworkNamespace::Entered::~Entered() {
    if (original_ >= 0) {
        // Without this the rest of the test run would stay in a deleted
        // namespace; failing here must stop the run loudly.
        if (::setns(original_, CLONE_NEWNET) != 0) std::abort();
        ::close(original_);
    }
}

std::unique_ptr<NamespacePair> NamespacePair::create(std::string& whyNot) {
    auto pair = std::make_unique<NamespacePair>();
    pair->client_ = NetworkNamespace::create(whyNot);
    // The server namespace is made only when the client one exists, so a null server_ covers both
    // failures, and whyNot keeps the first reason.
    if (pair->client_) pair->server_ = NetworkNamespace::create(whyNot);
    if (!pair->server_) return nullptr;
    const std::string c = pair->client_->name(), s = pair->server_->name();
    // The veth is created in the client namespace with its peer moved straight into the server
    // namespace. The && chain stops at the first failing command. "nodad" makes the IPv6 addresses
    // usable at once instead of after duplicate detection.
    const bool joined =
        shell("ip -n " + c + " link add veth-c type veth peer name veth-s netns " + s) == 0 &&
        shell("ip -n " + c + " addr add " + clientAddress4 + "/24 dev veth-c") == 0 &&
        shell("ip -n " + c + " addr add " + clientAddress6 + "/64 dev veth-c nodad") == 0 &&
        shell("ip -n " + c + " link set veth-c up") == 0 &&
        shell("ip -n " + s + " addr add " + serverAddress4 + "/24 dev veth-s") == 0 &&
        shell("ip -n " + s + " addr add " + serverAddress6 + "/64 dev veth-s nodad") == 0 &&
        shell("ip -n " + s + " link set veth-s up") == 0;
    if (!joined) {
        whyNot = "the veth pair between the test namespaces could not be made";
        return nullptr;
    }
    return pair;
}

Fd NamespacePair::serve(int family, int type, std::uint16_t port) const {
    // The socket stays in the server namespace after this scope returns the thread to its caller's
    // namespace.
    NetworkNamespace::Entered there(*server_);
    Fd socket(::socket(family, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto bound = socketAddress(family, family == AF_INET ? serverAddress4 : serverAddress6, port);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&bound), sizeOf(family)) != 0 ||
        (type == SOCK_STREAM && ::listen(socket.fd, 16) != 0))
        throw std::runtime_error(std::string("the test server cannot listen: ") + std::strerror(errno));
    return socket;
}

Fd NamespacePair::open(int family, int type, std::uint16_t port) {
    // Non-blocking, so a TCP connect returns EINPROGRESS instead of waiting. A UDP connect
    // completes locally, and the "ping" datagram is what starts that flow.
    Fd socket(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto target = socketAddress(family, family == AF_INET ? serverAddress4 : serverAddress6, port);
    const int result = ::connect(socket.fd, reinterpret_cast<sockaddr*>(&target), sizeOf(family));
    const bool started = type == SOCK_STREAM ? (result == 0 || errno == EINPROGRESS)
                                             : (result == 0 && ::send(socket.fd, "ping", 4, 0) == 4);
    if (!started) throw std::runtime_error(std::string("the test client cannot start: ") + std::strerror(errno));
    return socket;
}

bool NamespacePair::carryLongHeaders() const {
    return shell("ip -n " + client_->name() + " link set veth-c mtu 9000") == 0 &&
           shell("ip -n " + server_->name() + " link set veth-s mtu 9000") == 0 &&
           shell(server_->exec() + "sh -c 'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo 1 > $f; done'") == 0;
}

int NamespacePair::outcome(int type, int clientFd, int serverFd) {
    if (type == SOCK_STREAM) {
        // A connecting TCP socket becomes writable once the attempt ends. SO_ERROR then holds 0 or
        // the failure, such as ECONNREFUSED.
        if (!waitFor(clientFd, POLLOUT, 5000)) return ETIMEDOUT;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(clientFd, SOL_SOCKET, SO_ERROR, &error, &size);
        return error;
    }
    // For UDP, a readable server means the datagram arrived. Otherwise the client woke with a
    // queued error, which recv() reports through errno.
    pollfd ready[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
    if (::poll(ready, 2, 5000) <= 0) return ETIMEDOUT;
    if (ready[1].revents & POLLIN) return 0;
    char byte;
    return ::recv(clientFd, &byte, 1, 0) < 0 ? errno : 0;
}

ScratchDirectory::ScratchDirectory() {
    // mkdtemp fills in the X's in place, so pattern ends up holding the created path.
    char pattern[] = "/tmp/tervanquil-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no scratch directory");
    path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Uses the error_code overload, so a removal failure cannot throw from a destructor.
    std::filesystem::remove_all(path, ignored);
}

void ClientSideTest::SetUp() {
    std::string whyNot;
    pair = NamespacePair::create(whyNot);
    // GTEST_SKIP returns from SetUp, so inside stays empty for a skipped test.
    if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
    inside = std::make_unique<NetworkNamespace::Entered>(pair->client());
}

// Returns the thread to its own namespace before the fixture's members, including pair, are
// destroyed.
void ClientSideTest::TearDown() { inside.reset(); }

std::unique_ptr<TestCgroup> TestCgroup::create(std::string& whyNot) {
    if (!isRoot()) {
        whyNot = "needs root to make a cgroup of its own";
        return nullptr;
    }
    const auto root = SocketOwnerTracker::cgroupRoot();
    if (!root) {
        whyNot = "no cgroup v2 hierarchy is mounted";
        return nullptr;
    }
    auto path = *root / uniqueName();
    if (::mkdir(path.c_str(), 0755) != 0) {
        whyNot = "the cgroup " + path.string() + " could not be made: " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<TestCgroup>(new TestCgroup(path));
}

namespace {
bool moveProcessTo(const std::filesystem::path& cgroup) {
    // In cgroup v2, writing a pid to cgroup.procs moves the whole process.
    const int procs = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return false;
    const std::string pid = std::to_string(getpid());
    const bool moved = ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(procs);
    return moved;
}
} // namespace

bool TestCgroup::enter() {
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    while (std::getline(own, line))
        if (line.starts_with("0::")) original_ = path_.parent_path() / std::filesystem::path(line.substr(3)).relative_path();
    // Without a v2 entry, original_ stays empty, the process is not moved, and the destructor
    // moves nothing back.
    return !original_.empty() && moveProcessTo(path_);
}

TestCgroup::~TestCgroup() {
    // The process leaves first, because a cgroup that still has processes cannot be removed. A
    // failed rmdir is ignored.
    if (!original_.empty()) moveProcessTo(original_);
    ::rmdir(path_.c_str());
}

} // namespace tervanquil::netfilter::testing
