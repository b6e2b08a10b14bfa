/*
 * Derives an app's per-user and system folders, its dev-mode switch and its version strings from
 * an identity of name, bundle ID, team ID and dev-mode variable. Dev mode is read from the
 * environment at each call. It moves both support folders to a "-Dev" folder under the user's data
 * home, so a development build keeps its data apart from an installed one. Version and build come
 * from compile-time macros.
 */
#include "OrvCore/AppIdentity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#ifndef ORV_APP_VERSION
#define ORV_APP_VERSION ""
#endif
#ifndef ORV_APP_BUILD
#define ORV_APP_BUILD ""
#endif

namespace orv {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// HOME counts only when it is absolute. Otherwise the passwd entry of the real user id is read,
// with a 16384-byte buffer when sysconf reports no size. When neither gives a home, the result is
// "/".
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

AppIdentity::AppIdentity(std::string name_, std::string bundleID_, std::string teamID_,
                         std::optional<std::string> devModeVariable_)
    : name(std::move(name_)), bundleID(std::move(bundleID_)), teamID(std::move(teamID_)) {
    // Without an explicit variable the name is upper-cased: name "Orv" gives "ORV_DEV".
    devModeVariable = devModeVariable_ ? std::move(*devModeVariable_) : upper(name) + "_DEV";
}

std::string AppIdentity::codeSigningRequirement() const {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + teamID + "\"";
}

bool AppIdentity::isDevMode() const {
    const char* value = std::getenv(devModeVariable.c_str());
    // Only the exact value "1" turns dev mode on; "true" or "01" do not.
    return value && std::string(value) == "1";
}

std::filesystem::path userDataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path AppIdentity::userSupportDirectory() const {
    return userDataHome() / (isDevMode() ? name + "-Dev" : name);
}

std::filesystem::path AppIdentity::systemSupportDirectory() const {
    // In dev mode system data also goes under the user's folder. Otherwise it goes to the
    // lower-cased name under /var/lib: "Orv" gives /var/lib/orv.
    if (isDevMode()) return userSupportDirectory();
    return std::filesystem::path("/var/lib") / lower(name);
}

std::string AppIdentity::appVersion() {
    std::string version = ORV_APP_VERSION;
    return version.empty() ? "0.0.0" : version;
}

std::string AppIdentity::appBuild() {
    std::string build = ORV_APP_BUILD;
    return build.empty() ? "0" : build;
}

}  // namespace orv

std::size_t std::hash<orv::AppIdentity>::operator()(const orv::AppIdentity& identity) const noexcept {
    std::size_t seed = 0;
    for (const auto* field : {&identity.name, &identity.bundleID, &identity.teamID,
                              &identity.devModeVariable}) {
        // Each field's hash is mixed into the running seed in turn, so the same strings in
        // different fields hash differently.
        seed ^= std::hash<std::string>{}(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
