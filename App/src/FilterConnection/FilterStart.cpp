/*
 * Builds the advice shown when the filter cannot be reached. It gives the systemd command to start
 * it, or by-hand steps where systemd does not run. For a program run from its build folder with no
 * filter installed, it gives the path of the filter built beside it instead. The installed and
 * built paths come from build-time macros.
 */
#include "TervanquilApp/FilterConnection/FilterStart.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tervanquil::FilterStart {

const std::string& installedPath() {
    static const std::string path = TERVANQUIL_INSTALLED_FILTER;
    return path;
}

// systemd creates this directory when it runs as the system manager, so its presence decides which
// advice is given.
bool systemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

std::string byHand(const std::string& filterPath) {
    return "As root (for example with sudo), start the filter with " + filterPath +
           " (it stays in the foreground and, where no journal runs, logs to standard error; to keep its log in a "
           "file only root may read, and outliving the terminal: sh -c 'trap \"\" HUP; umask 027; " +
           filterPath + " </dev/null >>/var/log/tervanquil-filter.log 2>&1 &'); SIGTERM stops it and takes its rules out.";
}

std::string notRunning(bool systemdRuns, const std::string& filterPath) {
    const std::string said = "The Tervanquil filter is not running on this computer.";
    if (!systemdRuns) return said + " systemd does not run here to start it. " + byHand(filterPath);
    return said + " Start it as root (for example with sudo) with: systemctl start tervanquil-filter (the service runs " +
           filterPath + "; its log: journalctl -u tervanquil-filter).";
}

std::optional<std::string> buildsFilter() {
    namespace fs = std::filesystem;
    std::error_code error;
    // The program itself, not a path's text: a copy installed elsewhere is
    // another file and never names the folder it was built in.
    if (!fs::equivalent("/proc/self/exe", TERVANQUIL_BUILT_PROGRAM, error) || error) return std::nullopt;
    // An installed filter takes precedence: the usual advice names it, so the built one is offered
    // only when nothing is installed.
    if (fs::exists(installedPath(), error)) return std::nullopt;
    const std::string built = TERVANQUIL_BUILT_FILTER;
    if (!fs::exists(built, error)) return std::nullopt;
    return built;
}

// If any of the three checks in buildsFilter fails, this falls back to the advice for the
// installed filter.
std::string notRunningHere() {
    if (const auto built = buildsFilter())
        return "The Tervanquil filter is not running on this computer, and none is installed. Start this build's "
               "filter as root with " + *built + ", or try it without root in development mode (TERVANQUIL_DEV=1), "
               "as the README's \"Trying the filter without root\" shows.";
    return notRunning(systemdRuns(), installedPath());
}

} // namespace tervanquil::FilterStart
