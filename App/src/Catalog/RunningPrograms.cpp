#include "TervanquilApp/Catalog/RunningPrograms.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <OrvCore/AppIdentity.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

// Desktop entries are small; anything larger is no entry of ours to read.
constexpr std::uintmax_t maxEntryBytes = 256 * 1024;
constexpr std::size_t maxEntries = 20000;

std::optional<std::int32_t> processId(const std::string& name) {
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> readLink(int directory, const char* name) {
    std::array<char, 4096> buffer;
    ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    // A path that fills the buffer may have been cut.
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The kernel already gives a canonical path for a real /proc; a replaced or
// deleted executable (" (deleted)") resolves to nothing and is left out.
std::optional<std::string> canonical(const std::string& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved.string();
}

std::vector<fs::path> splitPaths(const char* value, const char* fallback, const char* suffix) {
    std::string text = value && *value ? value : fallback;
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        fs::path part = text.substr(start, end - start);
        // Relative entries are meaningless here and would depend on the
        // current directory.
        if (part.is_absolute()) out.push_back(suffix ? part / suffix : part);
        start = end + 1;
    }
    return out;
}

// Value-level escapes of a desktop entry: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += value[i]; break;
        }
    }
    return out;
}

// The words of an Exec value after its quoting rules.
std::vector<std::string> execWords(const std::string& exec) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
        if (i >= exec.size()) break;
        std::string word;
        if (exec[i] == '"') {
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                word += exec[i];
            }
            ++i;
        } else {
            while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') word += exec[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

struct ParsedEntry {
    DesktopEntry entry;
    std::string exec;
    bool application = false;
    bool hidden = false;
};

std::optional<ParsedEntry> parseEntry(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > maxEntryBytes || error) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    ParsedEntry parsed;
    bool inMain = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = unescapeValue(std::string_view(line).substr(equals + 1));
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Type") parsed.application = value == "Application";
        else if (key == "Name") parsed.entry.name = value;
        else if (key == "Icon") parsed.entry.icon = value;
        else if (key == "Exec") parsed.exec = value;
        else if (key == "NoDisplay") parsed.entry.noDisplay = value == "true";
        else if (key == "Hidden") parsed.hidden = value == "true";
    }
    return parsed;
}

std::optional<fs::file_time_type> modified(const fs::path& directory) {
    std::error_code error;
    auto time = fs::last_write_time(directory, error);
    if (error) return std::nullopt;
    return time;
}

} // namespace

std::vector<RunningProcess> runningProcesses(const fs::path& procRoot, uid_t uid) {
    std::vector<RunningProcess> out;
    std::error_code error;
    for (fs::directory_iterator it(procRoot, error), end; !error && it != end; it.increment(error)) {
        auto pid = processId(it->path().filename().string());
        if (!pid) continue;
        // One open directory per process: if the process ends and its number
        // is taken, the reads fail instead of describing the newcomer.
        int directory = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) continue;
        struct stat owner;
        struct stat executable;
        std::optional<std::string> path;
        if (::fstat(directory, &owner) == 0 && owner.st_uid == uid &&
            ::fstatat(directory, "exe", &executable, 0) == 0) {
            if (auto link = readLink(directory, "exe")) path = canonical(*link);
        }
        ::close(directory);
        if (path) out.push_back(RunningProcess{*pid, *path, executable});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::optional<std::string> executableOf(const fs::path& procRoot, std::int32_t pid) {
    int directory = ::open((procRoot / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::nullopt;
    auto link = readLink(directory, "exe");
    ::close(directory);
    if (!link) return std::nullopt;
    return canonical(*link);
}

std::vector<fs::path> DesktopEntries::applicationDirectories() {
    std::vector<fs::path> directories{orv::userDataHome() / "applications"};
    for (auto& directory : splitPaths(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share", "applications"))
        directories.push_back(std::move(directory));
    return directories;
}

std::vector<fs::path> DesktopEntries::programSearchPath() {
    return splitPaths(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin", nullptr);
}

DesktopEntries::DesktopEntries(std::vector<fs::path> directories, std::vector<fs::path> searchPath)
    : directories_(std::move(directories)), searchPath_(std::move(searchPath)) {
    read();
}

const DesktopEntry* DesktopEntries::forExecutable(const std::string& path) const {
    auto it = byExecutable_.find(path);
    return it == byExecutable_.end() ? nullptr : &it->second;
}

bool DesktopEntries::isStale() const {
    for (std::size_t i = 0; i < directories_.size(); ++i) {
        if (modified(directories_[i]) != readAt_[i]) return true;
    }
    return false;
}

bool DesktopEntries::isLauncher(std::string_view fileName) {
    // Shells, interpreters and programs that start another: the process
    // runs as this file for whatever it is given, so it is nobody's
    // application.
    static const std::set<std::string, std::less<>> launchers{
        "sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh", "busybox", "env", "flatpak", "snap",
        "xdg-open", "gtk-launch", "gio", "exo-open", "kioclient", "kioclient5", "sudo", "pkexec", "su", "nice",
        "ionice", "taskset", "nohup", "setsid", "dbus-launch", "dbus-run-session", "bwrap", "firejail",
        "systemd-run", "flatpak-spawn", "mono", "dotnet", "gjs", "tclsh", "wish", "Rscript", "wine", "wine64",
        "electron", "java", "javaw"};
    // Families whose file names carry a version ("python3.11", "node18").
    static const std::string_view versioned[] = {"python", "pypy", "perl", "ruby", "node", "nodejs", "php",
                                                 "lua", "luajit", "guile", "java", "electron", "wine", "tclsh"};
    if (launchers.count(fileName)) return true;
    for (const std::string_view family : versioned) {
        if (fileName.substr(0, family.size()) != family) continue;
        const std::string_view rest = fileName.substr(family.size());
        if (rest.find_first_not_of("0123456789.-") == std::string_view::npos) return true;
    }
    return false;
}

namespace {

// Whether a word of an Exec names a program file: a path to one, or a name
// found along the search path. Options, field codes and assignments never do.
bool namesProgram(const std::string& word, const std::vector<fs::path>& searchPath) {
    if (word.empty() || word.starts_with('-') || word.starts_with('%') || word.find('=') != std::string::npos)
        return false;
    const auto isProgramFile = [](const fs::path& path) {
        std::error_code error;
        return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
    };
    if (word.find('/') != std::string::npos) return fs::path(word).is_absolute() && isProgramFile(word);
    return std::any_of(searchPath.begin(), searchPath.end(),
                       [&](const fs::path& directory) { return isProgramFile(directory / word); });
}

} // namespace

std::optional<std::string> DesktopEntries::execProgram(std::string_view exec,
                                                       const std::vector<fs::path>& searchPath) {
    auto words = execWords(std::string(exec));
    std::size_t i = 0;
    if (i < words.size() && fs::path(words[i]).filename() == "env") {
        ++i;
        while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
        // env with options names no program we could know.
        if (i < words.size() && words[i].starts_with('-')) return std::nullopt;
    }
    if (i >= words.size() || words[i].empty()) return std::nullopt;
    if (isLauncher(fs::path(words[i]).filename().string())) return std::nullopt;
    // A program given another program to run ("timeout 600 tool", "xterm -e
    // top") is a launcher too, whatever its name: the entry is not its own.
    for (std::size_t later = i + 1; later < words.size(); ++later) {
        if (namesProgram(words[later], searchPath)) return std::nullopt;
    }
    return words[i];
}

std::optional<std::string> DesktopEntries::resolve(const std::string& program) const {
    if (program.find('/') != std::string::npos) {
        if (!fs::path(program).is_absolute()) return std::nullopt;
        return canonical(program);
    }
    for (const auto& directory : searchPath_) {
        auto candidate = directory / program;
        if (::access(candidate.c_str(), X_OK) == 0) return canonical(candidate.string());
    }
    return std::nullopt;
}

void DesktopEntries::read() {
    byExecutable_.clear();
    readAt_.clear();
    std::set<std::string> seenIds;
    std::size_t count = 0;
    for (const auto& directory : directories_) {
        readAt_.push_back(modified(directory));
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".desktop") files.push_back(it->path());
            if (files.size() + count >= maxEntries) break;
        }
        // Directory order is arbitrary; a fixed order makes the first entry
        // for a program the same on every read.
        std::sort(files.begin(), files.end());
        count += files.size();
        for (const auto& file : files) {
            // The desktop-file identifier: the path below the directory with
            // "/" turned into "-".
            std::string id = file.lexically_relative(directory).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seenIds.insert(id).second) continue;
            auto parsed = parseEntry(file);
            if (!parsed || parsed->hidden || !parsed->application) continue;
            auto program = execProgram(parsed->exec, searchPath_);
            if (!program) continue;
            auto executable = resolve(*program);
            // A name can be a link to an interpreter ("python3" to "python3.11").
            if (!executable || isLauncher(fs::path(*executable).filename().string())) continue;
            // An entry that is shown wins over a helper entry for the same
            // program, wherever they sit.
            auto [it, inserted] = byExecutable_.try_emplace(*executable, parsed->entry);
            if (!inserted && it->second.noDisplay && !parsed->entry.noDisplay) it->second = parsed->entry;
        }
    }
}

} // namespace tervanquil
