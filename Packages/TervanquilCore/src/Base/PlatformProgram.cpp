#include "TervanquilCore/Base/PlatformProgram.hpp"

namespace tervanquil::PlatformProgram {

std::optional<std::string> vouchingPackage(const PackageIndex& packages, std::string_view path,
                                           const struct stat& status) {
    const bool systemFile = S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0;
    if (!systemFile) return std::nullopt;
    return packages.owner(path);
}

} // namespace tervanquil::PlatformProgram
