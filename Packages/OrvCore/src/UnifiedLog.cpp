#include "OrvCore/UnifiedLog.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include <systemd/sd-journal.h>

namespace orv {
namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

int priority(UnifiedLogType type) {
    switch (type) {
        case UnifiedLogType::debug: return LOG_DEBUG;
        case UnifiedLogType::info: return LOG_INFO;
        case UnifiedLogType::defaultType: return LOG_NOTICE;
        case UnifiedLogType::error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

// Whether a journal takes datagrams at `path`. The file alone proves
// nothing: a socket left behind by a journal that is gone still passes a
// permission check (always, for root), and every line sent to it is lost.
bool journalListensAt(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

class JournalLogger final : public UnifiedLogger {
public:
    JournalLogger(std::string subsystem, std::string category, std::shared_ptr<UnifiedLogger> fallback)
        : subsystem_(std::move(subsystem)), category_(std::move(category)), fallback_(std::move(fallback)) {}

    bool isEnabled(UnifiedLogType) const override { return true; }

    void write(UnifiedLogType type, std::string_view message) override {
        std::string text(message);
        const int sent = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority(type),
                                         "LOG_SUBSYSTEM=%s", subsystem_.c_str(), "LOG_CATEGORY=%s",
                                         category_.c_str(), nullptr);
        // The journal went away (or never took it): the line is not lost
        // where there is somewhere else to put it.
        if (sent < 0 && fallback_) fallback_->write(type, message);
    }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<UnifiedLogger> fallback_;
};

// Without a journal the lines go to a stream, one line each; debug lines
// stay out, as the journal keeps them only on request.
class StreamLogger final : public UnifiedLogger {
public:
    StreamLogger(std::FILE* stream, std::string category) : stream_(stream), category_(std::move(category)) {}

    bool isEnabled(UnifiedLogType type) const override { return type != UnifiedLogType::debug; }

    void write(UnifiedLogType type, std::string_view message) override {
        if (!isEnabled(type)) return;
        std::string line = std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) +
                           "]: [" + category_ + "] ";
        for (const char c : message) {
            if (c == '\n') line += " \u23CE ";
            else line += c;
        }
        line += '\n';
        // One write per line, so lines of several threads do not interleave.
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }

private:
    std::FILE* const stream_;
    const std::string category_;
};

class NoLogger final : public UnifiedLogger {
public:
    bool isEnabled(UnifiedLogType) const override { return false; }
    void write(UnifiedLogType, std::string_view) override {}
};

class JournalBackend final : public UnifiedLogBackend {
public:
    JournalBackend(std::string socketPath, std::FILE* fallback)
        : socketPath_(std::move(socketPath)), fallback_(fallback) {}

    std::shared_ptr<UnifiedLogger> makeLogger(const std::string& subsystem,
                                              const std::string& category) override {
        std::shared_ptr<UnifiedLogger> fallback;
        if (fallback_) fallback = std::make_shared<StreamLogger>(fallback_, category);
        if (journalListensAt(socketPath_)) return std::make_shared<JournalLogger>(subsystem, category, fallback);
        if (fallback) return fallback;
        return std::make_shared<NoLogger>();
    }

private:
    const std::string socketPath_;
    std::FILE* const fallback_;
};

}  // namespace

std::shared_ptr<UnifiedLogBackend> journalLogBackend() {
    static const auto backend = std::make_shared<JournalBackend>(journalSocket, nullptr);
    return backend;
}

std::shared_ptr<UnifiedLogBackend> journalOrStandardErrorBackend() {
    static const auto backend = std::make_shared<JournalBackend>(journalSocket, stderr);
    return backend;
}

bool journalAvailable() { return journalListensAt(journalSocket); }

std::shared_ptr<UnifiedLogBackend> journalLogBackend(const std::string& socketPath, std::FILE* fallback) {
    return std::make_shared<JournalBackend>(socketPath, fallback);
}

}  // namespace orv
