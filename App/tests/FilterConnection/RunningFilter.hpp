#pragma once

// tervanquil-filter --simulate in development mode, for the tests that talk
// to the real daemon. Needs TERVANQUIL_FILTER_EXECUTABLE.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tervanquil::testing {

// The daemon as a child process of the test, stopped with SIGTERM at the end
// as its service manager would stop it.
class RunningFilter {
public:
    // `more` are further arguments of the daemon (--managed-preferences FILE).
    // Another daemon may be started on the same `root` after one stopped.
    RunningFilter(const std::filesystem::path& root, const std::filesystem::path& flows,
                  const std::vector<std::string>& more = {}) {
        const std::string log = (root / "filter.log").string();
        const std::string data = (root / "data").string();
        const std::string sockets = (root / "sockets").string();
        const std::string flowFile = flows.string();
        // The daemon reports its readiness here, as to systemd.
        const std::string notify = (root / "notify").string();
        // A filter started again in the same place binds the name anew.
        ::unlink(notify.c_str());
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
        ::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            ::setenv("TERVANQUIL_DEV", "1", 1);
            ::setenv("TERVANQUIL_SOCKET_DIR", sockets.c_str(), 1);
            ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            std::vector<const char*> argv{TERVANQUIL_FILTER_EXECUTABLE, "--simulate", flowFile.c_str(), "--data-dir",
                                          data.c_str()};
            for (const auto& argument : more) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            ::execv(TERVANQUIL_FILTER_EXECUTABLE, const_cast<char* const*>(argv.data()));
            ::_exit(98);
        }
        logPath_ = log;
    }

    ~RunningFilter() {
        stop();
        ::close(notify_);
    }

    // Whether the daemon said "READY=1" within 20 s: it serves its socket.
    bool waitReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{notify_, POLLIN, 0};
            // The slices only notice a daemon that ended before it was ready.
            if (::poll(&p, 1, 200) > 0) {
                char buffer[512];
                const auto n = ::recv(notify_, buffer, sizeof buffer, 0);
                if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos)
                    return true;
            } else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
        }
        return false;
    }

    // The exit status after SIGTERM, -1 when it did not exit on its own.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    pid_t pid() const { return pid_; }

    std::string log() const {
        std::ifstream file(logPath_);
        std::ostringstream contents;
        contents << file.rdbuf();
        return contents.str();
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int notify_ = -1;
    std::filesystem::path logPath_;
};

} // namespace tervanquil::testing
