#include "Filter/Netfilter/SocketOwnerTracker.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#if TERVANQUIL_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "socket_owner.skel.h"
#endif

namespace tervanquil::netfilter {

#if TERVANQUIL_HAVE_BPF

namespace {

// Mirrors struct socket_owner of the BPF program.
struct RecordedOwner {
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint64_t startBoottime;
};

std::uint64_t ticksFromNanoseconds(std::uint64_t nanoseconds) {
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return nanoseconds / (1'000'000'000ull / static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
}

} // namespace

struct SocketOwnerTracker::Program {
    socket_owner_bpf* skeleton = nullptr;
    int cgroupFd = -1;
    bpf_link* links[4] = {};

    ~Program() {
        for (auto* link : links)
            if (link) bpf_link__destroy(link);
        if (skeleton) socket_owner_bpf__destroy(skeleton);
        if (cgroupFd >= 0) ::close(cgroupFd);
    }
};

bool SocketOwnerTracker::built() { return true; }

SocketOwnerTracker::SocketOwnerTracker(const std::filesystem::path& cgroup) : program_(std::make_unique<Program>()) {
    // libbpf prints its own diagnostics to stderr; the error we throw says
    // enough, and the daemon's log is the place for it.
    libbpf_set_print([](libbpf_print_level, const char*, va_list) { return 0; });
    program_->cgroupFd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (program_->cgroupFd < 0)
        throw NetfilterError(systemMessage("The cgroup " + cgroup.string() + " cannot be opened", errno));
    program_->skeleton = socket_owner_bpf__open_and_load();
    if (program_->skeleton == nullptr)
        throw NetfilterError(systemMessage("The socket owner BPF program cannot be loaded", errno));
    bpf_program* programs[4] = {program_->skeleton->progs.connect4, program_->skeleton->progs.connect6,
                                program_->skeleton->progs.sendmsg4, program_->skeleton->progs.sendmsg6};
    for (int i = 0; i < 4; ++i) {
        // A link leaves the cgroup's other programs in place and goes away
        // with this process, so a crashed daemon leaves nothing behind.
        program_->links[i] = bpf_program__attach_cgroup(programs[i], program_->cgroupFd);
        if (program_->links[i] == nullptr)
            throw NetfilterError(systemMessage("The socket owner BPF program cannot be attached to " + cgroup.string(),
                                               errno));
    }
}

std::optional<SocketOwner> SocketOwnerTracker::owner(std::uint64_t cookie) const {
    RecordedOwner recorded{};
    if (bpf_map__lookup_elem(program_->skeleton->maps.socket_owners, &cookie, sizeof cookie, &recorded,
                             sizeof recorded, 0) != 0)
        return std::nullopt;
    return SocketOwner{static_cast<std::int32_t>(recorded.pid), recorded.uid,
                       ticksFromNanoseconds(recorded.startBoottime)};
}

#else

struct SocketOwnerTracker::Program {};

bool SocketOwnerTracker::built() { return false; }

SocketOwnerTracker::SocketOwnerTracker(const std::filesystem::path&) {
    throw NetfilterError("This build has no socket owner BPF program (clang or bpftool were missing)");
}

std::optional<SocketOwner> SocketOwnerTracker::owner(std::uint64_t) const { return std::nullopt; }

#endif

SocketOwnerTracker::~SocketOwnerTracker() = default;

std::optional<std::filesystem::path> SocketOwnerTracker::cgroupRoot() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // "... mount-point options - fstype source super-options"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string field, mountPoint;
        for (int i = 0; i < 5 && head >> field; ++i)
            if (i == 4) mountPoint = field;
        if (!mountPoint.empty()) return std::filesystem::path(mountPoint);
    }
    return std::nullopt;
}

} // namespace tervanquil::netfilter
