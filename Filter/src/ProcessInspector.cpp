#include "Filter/ProcessInspector.hpp"

#include "ProcFS.hpp"

#include <TervanquilCore/Base/PlatformProgram.hpp>

#include <sys/stat.h>

namespace tervanquil {
namespace {

ProcessIdentity unknownProcess() {
    ProcessIdentity identity;
    identity.pid = 0;
    identity.path = "unknown";
    return identity;
}

} // namespace

ProcessInspector::ProcessInspector()
    : ProcessInspector(std::make_shared<PackageIndex>(PackageIndex::ofThisMachine())) {}

ProcessInspector::ProcessInspector(std::shared_ptr<const PackageIndex> packages)
    : packages_(std::move(packages)), cache_({}) {}

ProcessIdentity ProcessInspector::identity(std::optional<std::span<const std::uint8_t>> token) {
    if (!token) return unknownProcess();
    return identity(AuditToken::fromBytes(*token));
}

ProcessIdentity ProcessInspector::identity(const std::optional<AuditToken>& token) {
    if (!token) return unknownProcess();
    auto cached = cache_.withLock([&](auto& cache) -> std::optional<ProcessIdentity> {
        auto it = cache.find(*token);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) return *cached;

    ProcessIdentity found = inspect(*token);
    cache_.withLock([&](auto& cache) {
        // Emptied whole rather than trimmed: no bookkeeping per entry.
        if (cache.size() > cacheLimit) cache.clear();
        cache.insert_or_assign(*token, found);
    });
    return found;
}

ProcessIdentity ProcessInspector::inspect(const AuditToken& token) const {
    ProcessIdentity identity;
    identity.pid = token.pid();
    identity.path = "pid " + std::to_string(identity.pid);

    // Everything is read through one open /proc/<pid>: if the process ends
    // and its id is taken by another, the reads fail instead of describing
    // the newcomer.
    ProcFS::Directory process(identity.pid);
    // A different start time means the id now belongs to another process
    // than the one that opened the flow.
    if (!process.isOpen() || process.startTime() != token.startTime()) return identity;
    auto executable = process.executable();
    if (!executable) return identity;
    identity.path = *executable;

    // The status only for a path a package lists: read through a new
    // process's "exe" link, it costs as much as the link itself.
    addPackage(identity, [&] { return process.executableStatus(); });
    return identity;
}

ProcessIdentity ProcessInspector::identityOfExecutable(std::int32_t pid, const std::string& path) const {
    ProcessIdentity identity;
    identity.pid = pid;
    identity.path = path;
    addPackage(identity, [&]() -> std::optional<struct stat> {
        struct stat status;
        if (::stat(path.c_str(), &status) != 0) return std::nullopt;
        return status;
    });
    return identity;
}

void ProcessInspector::addPackage(ProcessIdentity& identity,
                                  const std::function<std::optional<struct stat>()>& statusOf) const {
    auto packages = packages_.value();
    if (auto package = PlatformProgram::vouchingPackage(*packages, identity.path, statusOf)) {
        identity.signingID = package->package;
        identity.isApple = package->distribution;
    }
}

void ProcessInspector::refreshPackages() {
    auto current = packages_.value();
    if (!current->isStale()) return;
    packages_.setValue(std::make_shared<PackageIndex>(current->rebuilt()));
}

std::size_t ProcessInspector::cacheSize() {
    return cache_.withLock([](auto& cache) { return cache.size(); });
}

} // namespace tervanquil
