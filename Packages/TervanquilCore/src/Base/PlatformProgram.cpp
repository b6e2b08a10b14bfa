/*
 * Names the package that vouches for a program file, but only when the file is a root-owned
 * regular file that other users cannot write.
 */
#include "TervanquilCore/Base/PlatformProgram.hpp"

namespace tervanquil::PlatformProgram {

std::optional<PackageIndex::Owner> vouchingPackage(const PackageIndex& packages, std::string_view path,
                                                   const struct stat& status) {
    if (!isSystemFile(status)) return std::nullopt;
    return packages.owningPackage(path);
}

bool isSystemFile(const struct stat& status) {
    // Group write is allowed here; only the write bit for other users rules a file out.
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0;
}

} // namespace tervanquil::PlatformProgram
