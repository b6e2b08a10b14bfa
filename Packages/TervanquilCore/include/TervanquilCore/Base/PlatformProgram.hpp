#pragma once

#include "TervanquilCore/Base/PackageIndex.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace tervanquil::PlatformProgram {

// The Debian package that vouches for a running executable, else absent.
// Such a program counts as one of the platform's own (signed by the platform
// vendor) and the package's name is its signing identifier.
//
// `status` must be the status of the running executable itself (through
// /proc/<pid>/exe), not of whatever is at `path` now. Only a regular file
// that root owns and others cannot write is vouched for: anyone may copy a
// file to a listed path in a directory they own, but not make it root's.
//
// The filter's process inspector and the application's catalogue both ask
// here, so a program is a platform program on both sides or on neither.
std::optional<std::string> vouchingPackage(const PackageIndex& packages, std::string_view path,
                                           const struct stat& status);

} // namespace tervanquil::PlatformProgram
