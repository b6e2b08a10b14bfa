#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The filter's data directory belongs to root and nobody else: rules,
// history and unlock state say what the machine's users did.
namespace tervanquil::DataDirectory {

// The files the filter keeps there, in the order their modes are fixed.
inline constexpr std::array<std::string_view, 5> files{"history.jsonl", "rules.json", "settings.json",
                                                       "unlock.json", "app-counts.json"};

// Why the daemon must not keep its files in `directory`, or nothing when it
// may: the directory must belong to `owner` (the daemon's own user) and be
// writable by nobody else, or anyone who can write there could plant links
// and files for a root process to follow. One that does not exist yet is
// fine: the daemon makes it itself. A symbolic link in its place is refused.
std::optional<std::string> problem(const std::filesystem::path& directory, uid_t owner);

// Every file the filter replaces whole there: each is written to a
// temporary file beside it (".rules.json.unfinished-Ab3dE9", orv::temporaryTemplate)
// and renamed over it.
inline constexpr std::array<std::string_view, 7> replacedWhole{
    "history.jsonl", "rules.json",           "settings.json",        "unlock.json",
    "app-counts.json", "managed-profile.plist", "distribution-packages"};

// What serve() found.
enum class Serving {
    served,          // this process serves the folder now
    servedByAnother, // another process served it already
    unopened,        // it could not be opened (root's, to a filter run by another user)
};

// Makes this process the one that serves `directory` (made if missing), for
// as long as it runs. Two filters on one folder would write over each
// other's rules and history, and only the filter that serves the folder may
// take a file in it for what a killed write of its own left.
Serving serve(const std::filesystem::path& directory);

// Removes the temporary files a write killed midway left behind, of every
// file above and of the captures' folder: nothing else ever removes them,
// and one can be as large as the file it was to replace. Called at start,
// once serve() has made the folder this filter's and before any store
// writes, so that every such file is one no process is still writing. Only
// names of exactly the writers' form go (orv::temporaryTarget), nothing is
// followed.
void removeStaleTemporaries(const std::filesystem::path& directory);

// Sets the process's file-creation mask to 077, so every file it makes is
// 0600 and every directory 0700. Returns the mask before.
mode_t restrictCreationMask();

// Makes each of the files 0600, then the directory 0700. Files that do not
// exist yet, and any other failure, are passed over. A symbolic link in the
// place of a file is left alone rather than followed.
void restrictPermissions(const std::filesystem::path& directory);

} // namespace tervanquil::DataDirectory
