#pragma once

// The real `tervanquil` on an X display of the test's own (Xvfb) with openbox
// as its window manager, run as an ordinary user: what a user at a Linux
// desktop meets, which the offscreen platform cannot show (stacking, focus,
// windows nobody asked for). The windows are found with xdotool by title.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tervanquil::testing {

namespace desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether `condition` came true within `limit`, looked at every 50 ms.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The standard output of a shell command.
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

// A program started in the background, its output in a file; stopped with
// SIGTERM (and killed only when it does not go) when the test lets go of it.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& environment = {})
        : log_(log) {
        std::vector<std::string> variables = environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            const auto name = text.substr(0, text.find('=') + 1);
            bool replaced = false;
            for (const auto& added : environment) replaced = replaced || added.starts_with(name);
            if (!replaced) variables.push_back(text);
        }
        std::vector<char*> args, env;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        for (const auto& variable : variables) env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // The exit status once it ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (!within(limit, [this] { return !running(); })) return std::nullopt;
        return exitStatus_;
    }
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (!wait(10s)) {
            ::kill(pid_, SIGKILL);
            wait(10s);
        }
    }
    std::string log() const {
        std::ifstream file(log_);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

} // namespace desktop

// A scratch home, an X display with openbox, and the ordinary user the
// programs run as: "nobody" when the test runs as root, else the test's own
// user. Everything lives under one directory of the test's own.
class DesktopSession {
public:
    // Empty when the session could be made; else why not.
    std::string whyNot;

    DesktopSession() {
        using namespace desktop;
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "setpriv"})
            if (!onPath(tool)) {
                whyNot = std::string(tool) + " is not installed (scripts/setup installs it)";
                return;
            }
        char pattern[] = "/tmp/tervanquil-desktop-XXXXXX";
        if (!::mkdtemp(pattern)) {
            whyNot = "no scratch directory";
            return;
        }
        root = pattern;
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        home = root / "home";
        fs::create_directories(home / ".config" / "kestrelmoor");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::create_directories(root / "logs");
        uid = ::geteuid() == 0 ? 65534 : ::geteuid();
        gid = ::geteuid() == 0 ? 65534 : ::getegid();
        if (::geteuid() == 0) {
            const std::string owner = std::to_string(uid) + ":" + std::to_string(gid);
            std::system(("chown -R " + owner + " " + home.string() + " " + (root / "runtime").string()).c_str());
        }

        display_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/env", "Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"},
            root / "logs" / "xvfb.log");
        within(15s, [&] {
            std::istringstream lines(display_->log());
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) displayName = ":" + line;
            return !displayName.empty() || !display_->running();
        });
        if (displayName.empty()) {
            whyNot = "Xvfb did not start: " + display_->log();
            return;
        }
        windowManager_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/env", "openbox"},
                                                   root / "logs" / "openbox.log", environment());
        // Windows mapped before the manager runs would stay unmanaged.
        if (!within(10s, [&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }))
            whyNot = "openbox did not start: " + windowManager_->log();
    }

    ~DesktopSession() {
        programs_.clear();
        windowManager_.reset();
        display_.reset();
        if (!root.empty()) std::filesystem::remove_all(root);
    }

    // What a desktop session gives the application, all of it under the
    // scratch directory: no settings, data or desktop bus of the machine's.
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + displayName,
                "QT_QPA_PLATFORM=xcb",
                "HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "runtime" / "no-bus").string()};
    }

    // The user's settings file, written as the user would have it.
    void writeSettings(const std::string& text) const {
        const auto file = home / ".config" / "kestrelmoor" / "Tervanquil.conf";
        std::ofstream(file) << text;
        if (::geteuid() == 0) (void)::chown(file.c_str(), uid, gid);
    }
    std::string settings() const {
        std::ifstream file(home / ".config" / "kestrelmoor" / "Tervanquil.conf");
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // A program started as the ordinary user with the session's environment
    // and `extra`; it lives until the session ends or it is stopped.
    desktop::Process& start(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment = this->environment();
        environment.insert(environment.end(), extra.begin(), extra.end());
        const auto log = root / "logs" / ("program-" + std::to_string(programs_.size()) + ".log");
        programs_.push_back(std::make_unique<desktop::Process>(asUser(argv), log, environment));
        return *programs_.back();
    }

    // An X client command run against the session's display.
    std::string x(const std::string& command) const {
        return desktop::output("DISPLAY=" + displayName + " " + command + " 2>/dev/null");
    }
    // The visible windows whose whole title matches `title`, a regular
    // expression.
    std::vector<std::string> windows(const std::string& title) const {
        std::vector<std::string> found;
        std::istringstream lines(x("xdotool search --onlyvisible --name '^" + title + "$'"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) found.push_back(line);
        return found;
    }
    std::string activeWindow() const {
        const std::string id = x("xdotool getactivewindow");
        return id.substr(0, id.find('\n'));
    }
    // The managed windows from bottom to top, as decimal ids.
    std::vector<std::string> stacking() const {
        std::vector<std::string> ids;
        const std::string line = x("xprop -root _NET_CLIENT_LIST_STACKING");
        const auto hash = line.find('#');
        if (hash == std::string::npos) return ids;
        std::istringstream list(line.substr(hash + 1));
        for (std::string word; std::getline(list, word, ',');) {
            const auto start = word.find("0x");
            if (start != std::string::npos) ids.push_back(std::to_string(std::stoul(word.substr(start), nullptr, 16)));
        }
        return ids;
    }

    std::filesystem::path root, home;
    std::string displayName;
    uid_t uid = 0;
    gid_t gid = 0;

private:
    std::vector<std::string> asUser(std::vector<std::string> argv) const {
        if (::geteuid() != 0) return argv;
        std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(gid), "--clear-groups", "--"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    std::unique_ptr<desktop::Process> display_, windowManager_;
    std::vector<std::unique_ptr<desktop::Process>> programs_;
};

} // namespace tervanquil::testing
