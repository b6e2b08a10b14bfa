#pragma once

#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// Running the tools that read our files back (python3, pdfinfo, pdftotext).
namespace tervanquil::testing {

// Standard output and error of a shell command; a non-zero exit fails the
// test with the output.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

// A tool found at configure time, or a failure that says how to get it.
inline std::string tool(const char* configured, const char* name) {
    if (*configured && ::access(configured, X_OK) == 0) return configured;
    ADD_FAILURE() << name << " is needed to read the output back; scripts/setup installs it";
    return name;
}

// Bytes in a file of their own, removed with it.
struct TemporaryFile {
    TempDir directory;
    std::filesystem::path path;

    TemporaryFile(const std::string& name, const std::string& bytes) : path(directory.path / name) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string string() const { return path.string(); }
};

} // namespace tervanquil::testing
