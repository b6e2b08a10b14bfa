#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/FilterConnection/FilterAccess.hpp"

namespace tervanquil::CLI {

// Printed after "error: " for a missing or unknown command and for most
// argument errors; 18 lines without a final line break.
extern const std::string_view usageText;

// Runs one command: `command` is the command word followed by its
// arguments. Returns the text to print, or throws an error whose what() is
// printed after "error: ". Argument errors are thrown before the filter is
// asked anything.
asio::awaitable<std::string> run(std::vector<std::string> command, FilterAccess& client);

} // namespace tervanquil::CLI
