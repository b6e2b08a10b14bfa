// The filter model against the real filter daemon in development mode, with
// simulated flows: polling, an edit and a filter that goes away, over the
// real connection.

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
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <QCoreApplication>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// The daemon as a child of the test, ready once it says "READY=1" on the
// notify socket, as to systemd.
class RunningFilter {
public:
    explicit RunningFilter(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root / "sockets");
        const std::string flows = (root / "flows.jsonl").string();
        std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                             << "\n";
        const std::string notify = (root / "notify").string();
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
        ::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const std::string log = (root / "filter.log").string();
        const std::string data = (root / "data").string();
        const std::string sockets = (root / "sockets").string();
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
            ::execl(TERVANQUIL_FILTER_EXECUTABLE, TERVANQUIL_FILTER_EXECUTABLE, "--simulate", flows.c_str(), "--data-dir",
                    data.c_str(), static_cast<char*>(nullptr));
            ::_exit(98);
        }
    }
    ~RunningFilter() {
        stop();
        ::close(notify_);
    }

    bool waitReady() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{notify_, POLLIN, 0};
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

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string log() const {
        std::ifstream file(root_ / "filter.log");
        std::ostringstream contents;
        contents << file.rdbuf();
        return contents.str();
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int notify_ = -1;
};

// The connection's side: one asio thread, as in the application.
class AsioThread {
public:
    ~AsioThread() { finish(); }
    // Lets the operations under way end (the filter is gone, so they fail
    // fast), then ends the thread.
    void finish() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::thread thread_{[this] { io_.run(); }};
};

bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(FilterModelAgainstFilter, PollsEditsAndNoticesTheFilterGoingAway) {
    static int argc = 1;
    static char name[] = "TervanquilFilterModelEndToEndTests";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    platformkit::testing::TempDir directory;
    RunningFilter filter(directory.path());
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    AsioThread connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr,
                                                 FilterClient::Options{directory.path() / "sockets", true});
    {
        FilterModel model(*client, connection.executor(), FilterModel::Options{false, false, {50ms, 20ms, 10s, 5}});
        model.start();
        ASSERT_TRUE(processUntil([&] { return model.reachable() && model.status(); })) << filter.log();
        EXPECT_FALSE(model.lastError());

        FilterMode block;
        block.kind = FilterMode::Kind::blockEverything;
        model.setMode(block);
        ASSERT_TRUE(processUntil([&] { return model.status()->mode.kind == FilterMode::Kind::blockEverything; }))
            << filter.log();

        filter.stop();
        ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
        EXPECT_TRUE(model.lastError());
        // What was shown stays.
        EXPECT_EQ(model.status()->mode.kind, FilterMode::Kind::blockEverything);
    }
    // The client outlives every operation on it.
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil
