#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orv {

// Names an application of ours and derives what it needs to know about
// itself. Nothing is cached: every derived value is computed when asked.
struct AppIdentity {
    std::string name;
    std::string bundleID;
    std::string teamID;
    std::string devModeVariable;

    // Without a variable name, development mode is switched by NAME_DEV
    // (the name in capitals).
    AppIdentity(std::string name, std::string bundleID, std::string teamID,
                std::optional<std::string> devModeVariable = std::nullopt);

    bool operator==(const AppIdentity&) const = default;

    std::string codeSigningRequirement() const;

    // True only when the variable holds exactly "1".
    bool isDevMode() const;

    // $XDG_DATA_HOME/<name> (default ~/.local/share/<name>), with "-Dev" in
    // development mode. Computed, never created.
    std::filesystem::path userSupportDirectory() const;

    // /var/lib/<name in lower case>; the user directory in development mode.
    std::filesystem::path systemSupportDirectory() const;

    // Compiled in from the build; "0.0.0" and "0" when the build gave none.
    static std::string appVersion();
    static std::string appBuild();

    std::string logSubsystem() const { return bundleID; }
    std::string preferencesDomain() const { return bundleID; }
};

// The user's home: $HOME when it is an absolute path, else the user
// database's entry for the real user id, else "/".
std::filesystem::path homeDirectory();

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share with the home from $HOME or the user database.
std::filesystem::path userDataHome();

}  // namespace orv

template <>
struct std::hash<orv::AppIdentity> {
    std::size_t operator()(const orv::AppIdentity& identity) const noexcept;
};
