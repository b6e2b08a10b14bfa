#pragma once

#include <string>
#include <string_view>

namespace orv {

bool isValidUTF8(std::string_view bytes);

// Replaces each maximal invalid or cut-off sequence with U+FFFD, as the
// platform's lenient decoder does.
std::string repairUTF8(std::string_view bytes);

}  // namespace orv
