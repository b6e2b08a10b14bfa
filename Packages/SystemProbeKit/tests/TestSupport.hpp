#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <asio.hpp>

#include "SystemProbeKit/SystemRoot.hpp"

namespace tervanquil::probe::testing {

inline SystemRoot fixture(const std::string& name) {
    return SystemRoot(std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / name);
}

// Runs one asynchronous operation to its end on a private io_context.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// A throw-away system tree for cases that differ in one or two files.
class TempTree {
public:
    TempTree() {
        char pattern[] = "/tmp/probe-tree-XXXXXX";
        directory_ = ::mkdtemp(pattern);
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    TempTree& write(const std::string& absolute, const std::string& content) {
        const auto path = directory_ / absolute.substr(1);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return *this;
    }
    SystemRoot root() const { return SystemRoot(directory_); }

private:
    std::filesystem::path directory_;
};

} // namespace tervanquil::probe::testing
