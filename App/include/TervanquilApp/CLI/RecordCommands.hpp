#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/CLI/FilterCommands.hpp"

// The commands that produce files or long-running effects: a capture in the
// filter and its file, the replay of the history against a rule file, and
// the PDF report. Each takes the arguments after its command word and
// returns the text to print; usage errors, refusals and failures are thrown.
namespace tervanquil::CLI {

// "~" or a leading "~/" stands for the user's home; anything else is kept.
std::string expandHome(const std::string& path);

// The capture request the capture command sends, or the usage error.
CaptureRequest captureRequest(const Arguments& arguments, Date now = currentDate());
std::string captureText(const CaptureStatus& status);

asio::awaitable<std::string> capture(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> captureStop(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> captureStatus(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> captureSave(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> simulate(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> report(FilterAccess& client, Arguments arguments);

} // namespace tervanquil::CLI
