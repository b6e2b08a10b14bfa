#include "TervanquilApp/CLI/SystemCommands.hpp"

#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterConnection/FilterStart.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tervanquil::CLI {
namespace {

class SystemCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Below the command line's 60-second watchdog, so a stuck systemd is
// reported with systemctl's own words rather than as no answer.
constexpr double systemctlTimeout = 50.0;

std::string trimmed(std::string text) {
    const auto end = text.find_last_not_of(" \n\t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// systemctl reports the links it made or removed on standard error even when
// the job then fails: those lines are done, not the failure.
std::string failureLines(const std::string& standardError) {
    std::string kept;
    std::size_t start = 0;
    while (start < standardError.size()) {
        auto end = standardError.find('\n', start);
        if (end == std::string::npos) end = standardError.size();
        const std::string_view line(standardError.data() + start, end - start);
        if (!line.starts_with("Created symlink ") && !line.starts_with("Removed ")) {
            kept.append(line);
            kept += '\n';
        }
        start = end + 1;
    }
    return trimmed(std::move(kept));
}

// Without systemd the filter is started and stopped by hand; the words say
// which of the two the command was after. The one to stop is the filter that
// serves this computer's socket, named by its pid: a name or a path would
// name every filter on the machine (a developer's, another namespace's).
void requireSystemd(const SystemControl& control, bool start, bool stop) {
    if (!control.systemdRunning || control.systemdRunning()) return;
    std::string what = "systemd is not running on this computer, so the filter service cannot be switched through it.";
    if (stop) {
        const auto serving = control.servingFilter ? control.servingFilter() : std::nullopt;
        if (serving) {
            const auto pid = std::to_string(*serving);
            what += " As root (for example with sudo), stop the filter that serves this computer (pid " + pid +
                    ") with: kill -TERM " + pid + " (it takes its rules out as it ends).";
        } else {
            what += " No filter serves this computer now: nothing answers at its socket.";
        }
    }
    if (start) what += " " + FilterStart::byHand(control.filterPath);
    throw SystemCommandError(what);
}

// `systemctl <verb> [--now] tervanquil-filter.service`
asio::awaitable<void> systemctl(const SystemControl& control, std::string verb, bool now = false) {
    std::vector<std::string> arguments;
    arguments.push_back(std::move(verb));
    if (now) arguments.emplace_back("--now");
    arguments.emplace_back(filterUnit);
    const auto output = co_await control.systemctl(std::move(arguments));
    if (output.timedOut) throw SystemCommandError("systemctl gave no answer in time");
    if (output.status == 0) co_return;
    auto message = failureLines(output.standardError);
    if (message.empty()) message = "systemctl ended with status " + std::to_string(output.status);
    throw SystemCommandError(message);
}

} // namespace

SystemControl SystemControl::system() {
    SystemControl control;
    control.systemctl = [](std::vector<std::string> arguments) -> asio::awaitable<orv::ProcessOutput> {
        const std::string path = access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
        co_return co_await orv::ProcessRunner::run(path, std::move(arguments), std::nullopt, systemctlTimeout);
    };
    control.pause = [](std::chrono::seconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
    };
    control.systemdRunning = [] { return access("/run/systemd/system", F_OK) == 0; };
    control.filterPath = FilterStart::installedPath();
    control.servingFilter = [] { return filterServing(FilterClient::socketPath(FilterClient::environmentOptions().socketDirectory)); };
    return control;
}

// The kernel recorded the listener's pid when it began to listen. The
// connection is not waited for: a filter too busy to take it is not named.
std::optional<pid_t> filterServing(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
        pid = peer.pid;
    ::close(fd);
    return pid;
}

asio::awaitable<std::string> filterSwitch(std::vector<std::string> arguments, SystemControl control) {
    // Off is stopping the service: it takes its rules out as it ends. Every
    // switch is a systemd job, so switching off needs the same approval as
    // switching on.
    const std::string& word = arguments.at(0);
    requireSystemd(control, word == "on" || word == "restart", word == "off" || word == "restart");
    if (word == "off" || word == "restart") co_await systemctl(control, "stop");
    if (word == "restart") co_await control.pause(std::chrono::seconds(2));
    if (word == "on" || word == "restart") co_await systemctl(control, "start");
    co_return "filter " + word + " done";
}

asio::awaitable<std::string> systemExtension(std::vector<std::string> arguments, SystemControl control) {
    // Only the packaged unit is enabled or disabled; nothing is copied in.
    // The result is always "completed now": systemd needs no restart.
    const std::string& word = arguments.at(0);
    requireSystemd(control, word == "install", word == "remove" || word == "uninstall");
    if (word == "install") {
        co_await systemctl(control, "enable", true);
    } else if (word == "remove" || word == "uninstall") {
        co_await systemctl(control, "disable", true);
    } else {
        // The dispatcher shows the usage first; a typo must never remove.
        throw SystemCommandError("usage: service install|remove");
    }
    co_return "filter service request finished (0)";
}

} // namespace tervanquil::CLI
