#include "TervanquilCore/Base/SystemUsers.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

#ifndef TERVANQUIL_ADMIN_GROUPS
#define TERVANQUIL_ADMIN_GROUPS "sudo,admin,wheel"
#endif

namespace tervanquil::SystemUsers {

namespace {

constexpr int kMaxGroups = 128;

size_t bufferSize(int name) {
    long size = sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

std::optional<gid_t> groupID(const std::string& name) {
    std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* result = nullptr;
    while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!result) return std::nullopt;
    return result->gr_gid;
}

} // namespace

const std::vector<std::string>& administratorGroups() {
    static const std::vector<std::string> groups = [] {
        std::vector<std::string> names;
        std::stringstream list(TERVANQUIL_ADMIN_GROUPS);
        std::string name;
        while (std::getline(list, name, ',')) {
            if (!name.empty()) names.push_back(name);
        }
        return names;
    }();
    return groups;
}

bool isAdministrator(uid_t uid) { return isAdministrator(uid, administratorGroups()); }

bool isAdministrator(uid_t uid, const std::vector<std::string>& groupNames) {
    if (uid == 0) return true;

    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd account{};
    passwd* result = nullptr;
    while (getpwuid_r(uid, &account, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!result) return false;

    gid_t groups[kMaxGroups];
    int count = kMaxGroups;
    if (getgrouplist(account.pw_name, account.pw_gid, groups, &count) < 0) return false;
    count = std::min(count, kMaxGroups);

    for (const auto& name : groupNames) {
        auto gid = groupID(name);
        if (gid && std::find(groups, groups + count, *gid) != groups + count) return true;
    }
    return false;
}

bool sessionManagerRuns(const std::string& seatsDirectory) {
    struct stat status {};
    return ::stat(seatsDirectory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace tervanquil::SystemUsers
