#pragma once

#include "TervanquilCore/Model/ProcessIdentity.hpp"

#include <optional>
#include <string_view>

namespace tervanquil {

// Follows the path of a process that does not run the file at that path
// (the file was replaced or removed while it ran, or is mounted over where
// the filter does not look): such a process is not that path's program.
inline constexpr std::string_view notTheFileAtPath = " (not the file at this path)";

// Follows the path of a program that the dynamic loader was run to load
// (`ld-linux-x86-64.so.2 ./program`): the process's executable is the
// loader, the program only a file it mapped, named from the process's own
// mappings and so not verified. It is not the loader's program (no package
// vouches for it, the loader's rules are not its), nor that path's.
inline constexpr std::string_view loadedNotVerified = " (loaded by the dynamic loader, not verified)";

// The path a process so marked (either mark) was started from: the path's
// denials still hold for it (an update renames a new file over a running
// program, a user can rename over their own or run it through the loader),
// never its allowances. Nothing for any other process.
std::optional<std::string_view> claimedPath(const ProcessIdentity& process);

} // namespace tervanquil
