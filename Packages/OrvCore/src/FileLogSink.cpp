/*
 * Appends formatted log lines to a file from a queue, so callers do not wait for the disk; flush
 * and the destructor sync with that queue. The file is opened on the first append and reopened
 * after each rotation. Once it grows past maxBytes it is shifted into numbered copies.
 */
#include "OrvCore/FileLogSink.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orv {

FileLogSink::FileLogSink(std::filesystem::path url, std::int64_t maxBytes, std::int64_t keep)
    : url_(std::move(url)), maxBytes_(maxBytes < 0 ? 0 : maxBytes), keep_(keep) {}

FileLogSink::~FileLogSink() {
    // Let the queued appends finish before the file is closed.
    queue_.sync([this] {
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
    });
}

void FileLogSink::write(const LogEvent& event) {
    std::string line = event.formatted() + "\n";
    queue_.async([this, line = std::move(line)] { append(line); });
}

void FileLogSink::flush() {
    queue_.sync([this] {
        if (handle_ >= 0) ::fsync(handle_);
    });
}

std::filesystem::path FileLogSink::numbered(std::int64_t n) const {
    return std::filesystem::path(url_.string() + "." + std::to_string(n));
}

void FileLogSink::openIfNeeded() {
    if (handle_ >= 0) return;
    std::error_code ignored;
    std::filesystem::create_directories(url_.parent_path(), ignored);
    // O_EXCL tells a new file from an existing one, so only a freshly made file gets its mode
    // forced. If neither open succeeds, handle_ stays -1 and the next append tries again.
    int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::fchmod(fd, 0644);  // the mask must not narrow a new log file
    } else if (errno == EEXIST) {
        fd = ::open(url_.c_str(), O_WRONLY | O_CLOEXEC);
    }
    handle_ = fd;
}

void FileLogSink::append(const std::string& line) {
    openIfNeeded();
    if (handle_ < 0) return;
    // The file is opened without O_APPEND, so each line seeks to the end first.
    if (::lseek(handle_, 0, SEEK_END) < 0) return;
    if (writeAll(handle_, line) != 0) return;  // a full disk loses the line, never the logger
    off_t length = ::lseek(handle_, 0, SEEK_CUR);
    if (length > maxBytes_) rotate();
}

void FileLogSink::rotate() {
    ::close(handle_);
    handle_ = -1;
    // With keep 3, .2 becomes .3, .1 becomes .2, then the live file becomes .1. A keep of 1 or
    // less keeps only .1.
    for (std::int64_t i = keep_ - 1; i >= 1; --i) {
        ::unlink(numbered(i + 1).c_str());
        ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
    }
    ::unlink(numbered(1).c_str());
    ::rename(url_.c_str(), numbered(1).c_str());
    openIfNeeded();
}

}  // namespace orv
