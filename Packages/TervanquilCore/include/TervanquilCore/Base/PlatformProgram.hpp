#pragma once

#include "TervanquilCore/Base/PackageIndex.hpp"

#include <sys/stat.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil::PlatformProgram {

// The Debian package that vouches for a running executable, else absent.
// The package's name is the program's signing identifier; the program counts
// as one of the platform's own (signed by the platform vendor) only when the
// package is the distribution's (`Owner::distribution`), not when it is any
// vendor's .deb.
//
// `status` must be the status of the running executable itself (through
// /proc/<pid>/exe), not of whatever is at `path` now. Only a regular file
// that root owns and others cannot write is vouched for: anyone may copy a
// file to a listed path in a directory they own, but not make it root's.
//
// The filter's process inspector and the application's catalogue both ask
// here, so a program is a platform program on both sides or on neither.
std::optional<PackageIndex::Owner> vouchingPackage(const PackageIndex& packages, std::string_view path,
                                                   const struct stat& status);

// Whether a file with this status may be vouched for: a regular file that
// root owns and others cannot write.
bool isSystemFile(const struct stat& status);

// The same, for a caller to whom the status costs a system call:
// `statusOf()` (an optional status; absent when it cannot be read) is asked
// only when a package lists the path.
template <std::invocable StatusOf>
std::optional<PackageIndex::Owner> vouchingPackage(const PackageIndex& packages, std::string_view path,
                                                   StatusOf&& statusOf) {
    auto package = packages.owningPackage(path);
    if (!package) return std::nullopt;
    const auto status = statusOf();
    if (!status || !isSystemFile(*status)) return std::nullopt;
    return package;
}

} // namespace tervanquil::PlatformProgram
