#include "OrvCore/UnifiedLog.hpp"

#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

namespace orv {
namespace {

int priority(UnifiedLogType type) {
    switch (type) {
        case UnifiedLogType::debug: return LOG_DEBUG;
        case UnifiedLogType::info: return LOG_INFO;
        case UnifiedLogType::defaultType: return LOG_NOTICE;
        case UnifiedLogType::error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

class JournalLogger final : public UnifiedLogger {
public:
    JournalLogger(std::string subsystem, std::string category, bool available)
        : subsystem_(std::move(subsystem)), category_(std::move(category)), available_(available) {}

    bool isEnabled(UnifiedLogType) const override { return available_; }

    void write(UnifiedLogType type, std::string_view message) override {
        if (!available_) return;
        std::string text(message);
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority(type),
                        "LOG_SUBSYSTEM=%s", subsystem_.c_str(), "LOG_CATEGORY=%s",
                        category_.c_str(), nullptr);
    }

private:
    std::string subsystem_;
    std::string category_;
    bool available_;
};

class JournalBackend final : public UnifiedLogBackend {
public:
    std::shared_ptr<UnifiedLogger> makeLogger(const std::string& subsystem,
                                              const std::string& category) override {
        // No journal (a container, CI): every type counts as disabled.
        bool available = access("/run/systemd/journal/socket", W_OK) == 0;
        return std::make_shared<JournalLogger>(subsystem, category, available);
    }
};

}  // namespace

std::shared_ptr<UnifiedLogBackend> journalLogBackend() {
    static const auto backend = std::make_shared<JournalBackend>();
    return backend;
}

}  // namespace orv
