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
#include <stdexcept>

namespace tervanquil::netfilter::testing {

namespace {
std::atomic<int> counter{0};

std::string uniqueName() {
    return "tervanquil-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}
} // namespace

bool isRoot() { return geteuid() == 0; }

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
    std::unique_ptr<NetworkNamespace> space(new NetworkNamespace(name));
    if (shell("ip -n " + name + " link set lo up") != 0) {
        whyNot = "loopback could not be brought up in the test namespace";
        return nullptr;
    }
    return space;
}

NetworkNamespace::~NetworkNamespace() { shell("ip netns del " + name_ + " 2>/dev/null"); }

NetworkNamespace::Entered::Entered(const NetworkNamespace& space) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + space.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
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

TestCgroup::~TestCgroup() { ::rmdir(path_.c_str()); }

} // namespace tervanquil::netfilter::testing
