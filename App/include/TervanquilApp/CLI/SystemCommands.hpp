#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "OrvCore/ProcessRunner.hpp"

// The two commands that act on the system rather than on the running filter:
// `filter off|on|restart` stops and starts the filter service (its rules go
// out and in), `service install|remove` (also under the other platform's
// word, `sysext`) enables and starts, or stops and disables it. Both go through systemctl, so systemd and polkit decide who
// may, the same way for every one of them.
namespace tervanquil::CLI {

struct SystemControl {
    // Runs systemctl with these arguments and returns how it ended.
    std::function<asio::awaitable<orv::ProcessOutput>(std::vector<std::string> arguments)> systemctl;
    // Waits between the two halves of a restart.
    std::function<asio::awaitable<void>(std::chrono::seconds pause)> pause;
    // Whether systemd is the running init: without it systemctl can switch
    // nothing, and the filter is started by hand.
    std::function<bool()> systemdRunning;
    // Where the filter daemon is installed, for the words on starting it by
    // hand.
    std::string filterPath;
    // The pid of the filter that serves this computer's socket, or nothing
    // when none does: the one filter to stop by hand.
    std::function<std::optional<pid_t>()> servingFilter;

    // systemctl at its Debian place; a real two-second pause.
    static SystemControl system();
};

// The pid of the process that listens at `socket`, the filter's; nothing
// when none does.
std::optional<pid_t> filterServing(const std::filesystem::path& socket);

inline constexpr std::string_view filterUnit = "tervanquil-filter.service";

// `arguments` were checked by the dispatcher: off, on or restart for
// filter; install, remove or uninstall for service. Failures are thrown with
// systemctl's own account of them, less the lines in which it reports what
// it did change (links it made or removed); without systemd, with how to
// run the filter by hand.
asio::awaitable<std::string> filterSwitch(std::vector<std::string> arguments, SystemControl control);
asio::awaitable<std::string> systemExtension(std::vector<std::string> arguments, SystemControl control);

} // namespace tervanquil::CLI
