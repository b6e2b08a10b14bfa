#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "OrvCore/Log.hpp"
#include "OrvCore/SerialQueue.hpp"

namespace orv {

// Appends each event's line to a file and rotates the file once it has grown
// past maxBytes, keeping `keep` numbered older files (name.1 is the newest).
// All file work runs on the sink's own queue, so loggers never wait for the disk.
class FileLogSink final : public LogSink {
public:
    FileLogSink(std::filesystem::path url, std::int64_t maxBytes = 5 * 1024 * 1024,
                std::int64_t keep = 3);
    ~FileLogSink() override;

    void write(const LogEvent& event) override;

    // Waits for every line written before it, then commits the file to disk.
    void flush();

    const std::filesystem::path& url() const { return url_; }
    std::int64_t maxBytes() const { return maxBytes_; }
    std::int64_t keep() const { return keep_; }

private:
    void append(const std::string& line);
    void openIfNeeded();
    void rotate();
    std::filesystem::path numbered(std::int64_t n) const;

    const std::filesystem::path url_;
    const std::int64_t maxBytes_;
    const std::int64_t keep_;
    int handle_ = -1;  // touched only on queue_
    SerialQueue queue_;  // last: its thread stops before the fields above go
};

}  // namespace orv
