#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tervanquil::testing {

// A private directory in the build tree (executables must be able to run
// from it, which a noexec /tmp would refuse), removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = std::string(TERVANQUIL_BINARY_DIR) + "/filter-test-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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

} // namespace tervanquil::testing
