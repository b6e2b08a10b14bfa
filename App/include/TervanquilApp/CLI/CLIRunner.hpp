#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "TervanquilApp/FilterConnection/FilterAccess.hpp"

namespace tervanquil::CLI {

struct RunOptions {
    // Makes the run's client, with no prompt handler; its connection runs
    // on `executor`, the command's own thread.
    std::function<std::unique_ptr<FilterAccess>(asio::any_io_executor executor)> makeClient;
    // How long the command may take before the process ends with status 2.
    // Only tests shorten it; the line printed stays the same.
    std::chrono::milliseconds watchdog = std::chrono::seconds(60);
};

// A result or error as it goes to the terminal: every hidden character but
// the line breaks and tabs of the text's own layout written as an escape
// (see literalText), so that whatever outside text a command failed to
// escape cannot move the cursor, retitle the window or clear the screen.
std::string printable(std::string_view text);

// The command line's command: every argument after the first one that is
// exactly "--cli" (the program path counts), or none without "--cli".
std::optional<std::vector<std::string>> requestedCommand(int argc, const char* const* argv);

// Returns at once when the arguments hold no "--cli". Otherwise runs the
// command on a thread of its own while this thread keeps the watchdog, and
// ends the process: 0 after printing the result and a line break on
// standard output, 1 after printing "error: " and the failure on standard
// error, 2 when the watchdog fires first. Each text goes out in one write.
// A result that cannot be written (a full disk, a closed pipe) ends with 1
// after an error line, as any other failure does.
void runIfRequested(int argc, const char* const* argv, RunOptions options);

} // namespace tervanquil::CLI
