// `tervanquil --cli` against the real filter daemon, started in development
// mode with simulated flows: the whole path from the command line through
// the transport and the service to the coordinator and its files.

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
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "TestSupport.hpp"
#include "TervanquilCore/Base/SystemUsers.hpp"

namespace tervanquil {
namespace {

using testing::Ended;

const std::string cli = TERVANQUIL_EXECUTABLE;
const std::string daemon = TERVANQUIL_FILTER_EXECUTABLE;

// The daemon as a child process of the test, stopped with SIGTERM at the end
// as its service manager would stop it.
class RunningFilter {
public:
    RunningFilter(const std::filesystem::path& root, const std::filesystem::path& flows) {
        const std::string log = (root / "filter.log").string();
        const std::string data = (root / "data").string();
        const std::string sockets = (root / "sockets").string();
        const std::string flowFile = flows.string();
        // The daemon reports its readiness here, as to systemd.
        const std::string notify = (root / "notify").string();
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
            ::execl(daemon.c_str(), daemon.c_str(), "--simulate", flowFile.c_str(), "--data-dir", data.c_str(),
                    static_cast<char*>(nullptr));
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

class CLIAgainstFilter : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(directory_.path() / "sockets");
        flows_ = directory_.path() / "flows.jsonl";
        std::ofstream(flows_)
            << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
            << "\n"
            << R"({"pid": 4243, "executable": "/usr/bin/dig", "uid": 1000, "address": "192.0.2.53", "port": 53, "transport": "udp"})"
            << "\n";
        filter_ = std::make_unique<RunningFilter>(directory_.path(), flows_);
    }

    Ended run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "--cli");
        return testing::runProgram(cli, arguments,
                                   {{"TERVANQUIL_DEV", "1"}, {"TERVANQUIL_SOCKET_DIR", (directory_.path() / "sockets").string()}});
    }

    // The daemon needs a moment to build its context and listen; it says
    // when it is ready.
    bool waitForFilter() const { return filter_->waitReady(); }

    platformkit::testing::TempDir directory_;
    std::filesystem::path flows_;
    std::unique_ptr<RunningFilter> filter_;
};

TEST_F(CLIAgainstFilter, StatusRulesModeAndHistoryEndToEnd) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();

    auto ended = run({"status"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("{\n  \"appConnected\" : false,\n", 0), 0u) << ended.out;

    ended = run({"rules"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.front(), '[') << ended.out;

    ended = run({"mode", "ask"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "mode set: ask\n");
    ended = run({"status"});
    EXPECT_NE(ended.out.find("\"ask\""), std::string::npos) << ended.out;

    // History is for administrators only; anyone else is answered with an
    // empty list, which the command prints as such.
    ended = run({"history", "5"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    if (SystemUsers::isAdministrator(::geteuid())) {
        // Both flows are booked by tasks of their own within the same
        // second, so their order here is not fixed; the order of the history
        // is pinned against the fake filter.
        EXPECT_NE(ended.out.find("example.com"), std::string::npos) << ended.out;
        EXPECT_NE(ended.out.find("192.0.2.53"), std::string::npos) << ended.out;
        EXPECT_NE(ended.out.find(R"(\/usr\/bin\/curl)"), std::string::npos) << "the JSON writer escapes slashes";
    } else {
        EXPECT_EQ(ended.out, "[]\n");
    }

    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

} // namespace
} // namespace tervanquil
