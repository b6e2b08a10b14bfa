#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the catalogue learns about the programs that run now: the user's
// processes and their executables from /proc, and the desktop entries that
// say which of them are applications a person started.
namespace tervanquil {

// One process of the user, as the kernel describes it.
struct RunningProcess {
    std::int32_t pid = 0;
    // The canonical path of its executable.
    std::string path;
    // The status of the running executable itself (through its "exe" link).
    struct stat status{};
};

// Every process under `procRoot` ("/proc") that `uid` owns and whose
// executable can be read, by ascending process id. Processes that end
// meanwhile, kernel threads and unreadable entries are left out.
std::vector<RunningProcess> runningProcesses(const std::filesystem::path& procRoot, uid_t uid);

// The canonical executable path of one process, else absent.
std::optional<std::string> executableOf(const std::filesystem::path& procRoot, std::int32_t pid);

struct DesktopEntry {
    std::string name;
    std::string icon;
    // NoDisplay: not shown in menus, so a helper rather than an application.
    bool noDisplay = false;

    bool operator==(const DesktopEntry&) const = default;
};

// The desktop entries of the XDG application directories, by the program
// their Exec line starts. The first directory wins for an entry of the same
// desktop-file identifier, as in a menu; an entry marked Hidden hides the
// ones of the same identifier after it.
class DesktopEntries {
public:
    // $XDG_DATA_HOME/applications, then the "applications" folder of each
    // directory of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
    static std::vector<std::filesystem::path> applicationDirectories();
    // The directories of $PATH (default /usr/local/bin:/usr/bin:/bin).
    static std::vector<std::filesystem::path> programSearchPath();

    DesktopEntries() = default;
    DesktopEntries(std::vector<std::filesystem::path> directories, std::vector<std::filesystem::path> searchPath);

    // The entry whose Exec names this canonical executable, else null.
    const DesktopEntry* forExecutable(const std::string& path) const;

    // Whether a directory changed since the entries were read.
    bool isStale() const;

    // The program an Exec value starts: its first word after the desktop
    // entry's quoting rules, past an "env NAME=value..." prefix (env with
    // options names no program we could know). Absent when the value holds
    // none, or when that word is a shell, an interpreter or a launcher
    // ("sh -c …", "python3 app.py", "flatpak run …"), or when a later word
    // names a program file, by path or along `searchPath` ("timeout 600
    // tool", "xterm -e top"): naming the first program after the entry would
    // give everything it runs the application's name.
    static std::optional<std::string> execProgram(std::string_view exec,
                                                  const std::vector<std::filesystem::path>& searchPath =
                                                      programSearchPath());
    // Whether a program's file name is such a shell, interpreter or launcher.
    static bool isLauncher(std::string_view fileName);

private:
    void read();
    std::optional<std::string> resolve(const std::string& program) const;

    std::vector<std::filesystem::path> directories_;
    std::vector<std::filesystem::path> searchPath_;
    std::vector<std::optional<std::filesystem::file_time_type>> readAt_;
    std::map<std::string, DesktopEntry> byExecutable_;
};

} // namespace tervanquil
