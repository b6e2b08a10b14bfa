#pragma once

#include <optional>
#include <string>

namespace tervanquil {

// How a user gets the filter going on this computer, in the same words
// wherever they are needed: `filter on` where systemd does not run, and any
// command that finds no filter at its socket.
namespace FilterStart {

// The program the package installs, compiled in.
const std::string& installedPath();
// Whether systemd runs this computer (it has made /run/systemd/system).
bool systemdRuns();
// Where systemd does not run: as root, the program at `filterPath`, and how
// to keep its log in a file only root may read that outlives the terminal.
std::string byHand(const std::string& filterPath);
// The filter does not answer: through systemd where it runs (its log in the
// journal), else by hand.
std::string notRunning(bool systemdRuns, const std::string& filterPath);
// Run from the build it was made in, where no filter is installed: that
// build's filter, which is the one the user has.
std::optional<std::string> buildsFilter();
// What a command that finds no filter says: how to start the installed
// filter, or this build's.
std::string notRunningHere();

} // namespace FilterStart

} // namespace tervanquil
