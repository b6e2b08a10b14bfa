/*
 * Decides which users count as administrators: root, or members of the groups named in a
 * comma-separated build-time list. isAdministrator checks one uid against its own group list.
 * administrators walks the whole password database and collects each non-root user whose primary
 * group or explicit membership matches. sessionManagerRuns looks for a seat file in a folder.
 * Every name-service lookup here retries with a doubled buffer on ERANGE until a size cap is
 * reached.
 */
#include "TervanquilCore/Base/SystemUsers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <sstream>

#ifndef TERVANQUIL_ADMIN_GROUPS
#define TERVANQUIL_ADMIN_GROUPS "sudo,admin,wheel"
#endif

namespace tervanquil::SystemUsers {

namespace {

constexpr int kMaxGroups = 128;

// sysconf returns -1 when the system sets no limit, so 16384 bytes is the starting size then.
size_t bufferSize(int name) {
    long size = sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

// The buffer doubles on ERANGE up to 1 MiB. An unknown group, or any other lookup error, leaves
// result null and gives nullopt.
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

// The list is parsed once, on first use, by a thread-safe static initialiser. Empty names are
// dropped, so "sudo,,wheel" yields just sudo and wheel.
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
    // Root counts without any lookup, even when no listed group exists.
    if (uid == 0) return true;

    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd account{};
    passwd* result = nullptr;
    while (getpwuid_r(uid, &account, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A uid with no password entry, or a failed lookup, is not an administrator.
    if (!result) return false;

    gid_t groups[kMaxGroups];
    int count = kMaxGroups;
    // getgrouplist fails when the user's groups do not fit in kMaxGroups entries, and the answer
    // is then false.
    if (getgrouplist(account.pw_name, account.pw_gid, groups, &count) < 0) return false;
    // count is clamped so the search below never reads past the array.
    count = std::min(count, kMaxGroups);

    // Listed groups that do not exist on this system are skipped rather than failing the check.
    for (const auto& name : groupNames) {
        auto gid = groupID(name);
        if (gid && std::find(groups, groups + count, *gid) != groups + count) return true;
    }
    return false;
}

// Gathers the ids and named members of each listed group, then keeps non-root users who are named
// members or whose primary group is one of those ids. The result is sorted and free of duplicates.
std::vector<uid_t> administrators(const std::vector<std::string>& groupNames) {
    std::vector<gid_t> gids;
    std::unordered_set<std::string> members;
    std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    for (const auto& name : groupNames) {
        group entry{};
        group* result = nullptr;
        int error = 0;
        // The cap here is 16 MiB, larger than the 1 MiB used elsewhere, so very large group
        // entries can still be read.
        while ((error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
               buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
        }
        if (!result) continue;
        gids.push_back(result->gr_gid);
        // gr_mem is a null-terminated array of names, and it may be null itself.
        for (char** member = result->gr_mem; member && *member; ++member) members.emplace(*member);
    }
    std::vector<uid_t> found;
    // With none of the listed groups present, nobody qualifies, and the enumeration is skipped.
    if (gids.empty()) return found;

    // The system's enumeration is one position for the whole process; only
    // this pass walks it.
    static std::mutex walking;
    std::lock_guard walk(walking);
    // The buffer sized for groups is reused, reset to the password-entry size.
    buffer.assign(bufferSize(_SC_GETPW_R_SIZE_MAX), 0);
    std::unordered_set<std::string> listed;
    ::setpwent();
    for (;;) {
        passwd account{};
        passwd* result = nullptr;
        const int error = getpwent_r(&account, buffer.data(), buffer.size(), &result);
        // On ERANGE the same call is retried with a doubled buffer instead of ending the pass.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Any other error, or the end of the database, stops the pass.
        if (error != 0 || !result) break;
        const bool member = members.contains(account.pw_name);
        // Members seen in the pass are recorded, so only the unseen ones need a lookup by name
        // afterwards.
        if (member) listed.emplace(account.pw_name);
        // Root is left out of the result, although isAdministrator counts it.
        if (account.pw_uid != 0 &&
            (member || std::find(gids.begin(), gids.end(), account.pw_gid) != gids.end()))
            found.push_back(account.pw_uid);
    }
    ::endpwent();
    // Group members that the enumeration did not list are resolved one by one by name; names with
    // no entry are dropped.
    for (const auto& name : members) {
        if (listed.contains(name)) continue;
        passwd account{};
        passwd* result = nullptr;
        while (getpwnam_r(name.c_str(), &account, buffer.data(), buffer.size(), &result) == ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (result && result->pw_uid != 0) found.push_back(result->pw_uid);
    }
    // Sorting and then removing neighbouring duplicates keeps one uid for a user found both in the
    // pass and by name.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// True when the folder holds at least one regular file whose name does not start with "."; a
// folder that cannot be opened gives false.
bool sessionManagerRuns(const std::string& seatsDirectory) {
    // A folder left empty in an image keeps no seat, and says nobody is at
    // this computer; a name starting with "." is a seat file half written.
    DIR* directory = ::opendir(seatsDirectory.c_str());
    if (!directory) return false;
    bool seat = false;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW keeps a link from counting as a seat, even when it points to a
        // regular file; subfolders do not count either.
        if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
            seat = true;
            break;
        }
    }
    ::closedir(directory);
    return seat;
}

} // namespace tervanquil::SystemUsers
