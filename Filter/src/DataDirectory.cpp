#include "Filter/DataDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tervanquil {

mode_t DataDirectory::restrictCreationMask() { return ::umask(077); }

void DataDirectory::restrictPermissions(const std::filesystem::path& directory) {
    for (std::string_view name : files) {
        auto path = directory / name;
        // AT_SYMLINK_NOFOLLOW: a link is refused (EOPNOTSUPP), never followed.
        ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    }
    ::fchmodat(AT_FDCWD, directory.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
}

} // namespace tervanquil
