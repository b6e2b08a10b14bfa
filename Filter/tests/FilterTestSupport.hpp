#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../Packages/OrvCore/tests/TempDir.hpp"

#include <PlatformKit/Listener.hpp>
#include <PlatformKit/SocketLocation.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace tervanquil::testing {

// A real child process, killed and reaped at the end unless reaped before.
class Child {
public:
    explicit Child(const std::filesystem::path& executable, std::vector<std::string> arguments = {"30"}) {
        std::vector<std::string> words{executable.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // glibc's posix_spawn returns once the child has run exec, so
        // /proc/<pid>/exe already names the new program.
        if (::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { reap(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the child and waits for it, so its id is free again.
    void reap() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The filter's listener and fake applications that connect to it, each
// exporting its own interface, as the inter-process service would see them.
class FakeApplications {
public:
    FakeApplications(asio::any_io_executor executor, const std::filesystem::path& directory)
        : executor_(std::move(executor)), socket_(directory / "filter.sock") {
        platformkit::SocketLocation::prepareDirectory(directory);
        listener_ = platformkit::Listener::create(executor_, socket_, platformkit::PeerPolicy::user(::geteuid()),
                                                  [this](const std::shared_ptr<platformkit::Connection>& connection) {
                                                      std::lock_guard guard(lock_);
                                                      accepted_.push_back(connection);
                                                      changed_.notify_all();
                                                      return true;
                                                  });
        listener_->resume();
    }
    // Call before the loop stops.
    void close() {
        for (auto& app : apps_) app->invalidate();
        listener_->invalidate();
    }

    // An application exporting `interface`; returns the filter's end of its
    // connection, or nothing when it did not arrive.
    std::shared_ptr<platformkit::Connection> connect(std::shared_ptr<platformkit::Interface> interface) {
        auto app = platformkit::Connection::connect(executor_, socket_, platformkit::PeerPolicy::user(::geteuid()));
        app->setExportedInterface(std::move(interface));
        app->resume();
        apps_.push_back(app);
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_.size() == apps_.size(); });
        return accepted_.size() == apps_.size() ? accepted_.back() : nullptr;
    }

private:
    const asio::any_io_executor executor_;
    const std::filesystem::path socket_;
    std::shared_ptr<platformkit::Listener> listener_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<platformkit::Connection>> accepted_;
    std::vector<std::shared_ptr<platformkit::Connection>> apps_;
};

} // namespace tervanquil::testing
