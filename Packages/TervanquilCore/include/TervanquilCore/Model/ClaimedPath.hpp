#pragma once

#include "TervanquilCore/Model/ProcessIdentity.hpp"

#include <optional>
#include <string_view>

namespace tervanquil {

// Follows the path of a process that does not run the file at that path
// (the file was replaced or removed while it ran, or is mounted over where
// the filter does not look): such a process is not that path's program.
inline constexpr std::string_view notTheFileAtPath = " (not the file at this path)";

// The path a process so marked was started from: the path's denials still
// hold for it (an update renames a new file over a running program, a user
// can rename over their own), never its allowances. Nothing for any other
// process.
std::optional<std::string_view> claimedPath(const ProcessIdentity& process);

} // namespace tervanquil
