#pragma once

// tervanquil-unlock: makes helpdesk signing keys (keygen) and signs unlock
// codes for the request codes users read out (issue).

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil::UnlockTool {

extern const std::string_view usage;

// One run of the tool over its arguments (without the program path), at the
// given moment. Writes results to out, failures to err, and returns the exit
// status: 0 on success, 1 on any failure.
int run(const std::vector<std::string>& args, std::chrono::system_clock::time_point now, std::ostream& out,
        std::ostream& err);

// The UTC calendar date (YYYY-MM-DD) days × 86400 seconds after now; nothing
// when that date falls outside the years 1 to 9999.
std::optional<std::string> expiryDate(std::chrono::system_clock::time_point now, std::int64_t days);

// text with "&", "<" and ">" written as XML entities.
std::string xmlEscaped(std::string_view text);

}  // namespace tervanquil::UnlockTool
