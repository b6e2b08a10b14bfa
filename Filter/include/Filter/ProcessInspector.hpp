#pragma once

#include "Filter/AuditToken.hpp"
#include "TervanquilCore/Base/PackageIndex.hpp"

#include <OrvCore/Locked.hpp>
#include <TervanquilCore/Model/ProcessIdentity.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

namespace tervanquil {

// Turns the token of a flow's process into the identity that rules match and
// the history records.
//
// On Linux the identity is what the system itself vouches for: the
// executable path from /proc, and, for an executable that root owns and
// others cannot write, the Debian package that installed it as the signing
// identifier, with the platform-vendor flag set when the package is the
// distribution's (PackageOrigins). There is never a bundle or
// team identifier: nothing a process can choose may stand in for one.
class ProcessInspector {
public:
    static constexpr std::size_t cacheLimit = 4000;

    // Reads dpkg's database of this machine once.
    ProcessInspector();
    explicit ProcessInspector(std::shared_ptr<const PackageIndex> packages);
    ProcessInspector(const ProcessInspector&) = delete;
    ProcessInspector& operator=(const ProcessInspector&) = delete;

    // A token of another length than 32 bytes, or none, gives pid 0 and the
    // path "unknown", and is not cached.
    ProcessIdentity identity(std::optional<std::span<const std::uint8_t>> token);
    ProcessIdentity identity(const std::optional<AuditToken>& token);

    // The identity of an executable named by a flow file (the simulated
    // source): its package, if any, with the given process id. Not cached.
    ProcessIdentity identityOfExecutable(std::int32_t pid, const std::string& path) const;

    // Reads dpkg's database again when a package was installed or removed
    // since it was last read. Safe to call while flows are inspected.
    void refreshPackages();

    std::size_t cacheSize();

private:
    ProcessIdentity inspect(const AuditToken& token) const;
    // Fills the signing identifier and platform flag from the package index;
    // `statusOf` gives the executable's status, asked only when needed.
    void addPackage(ProcessIdentity& identity, const std::function<std::optional<struct stat>()>& statusOf) const;

    orv::Locked<std::shared_ptr<const PackageIndex>> packages_;
    orv::Locked<std::unordered_map<AuditToken, ProcessIdentity>> cache_;
};

} // namespace tervanquil
