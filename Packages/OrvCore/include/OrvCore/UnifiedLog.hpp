#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orv {

// The system log keyed by subsystem and category. On Linux it is journald;
// where there is no journal every type reports itself disabled.
enum class UnifiedLogType { debug, info, defaultType, error };

class UnifiedLogger {
public:
    virtual ~UnifiedLogger() = default;
    virtual bool isEnabled(UnifiedLogType type) const = 0;
    virtual void write(UnifiedLogType type, std::string_view message) = 0;
};

class UnifiedLogBackend {
public:
    virtual ~UnifiedLogBackend() = default;
    virtual std::shared_ptr<UnifiedLogger> makeLogger(const std::string& subsystem,
                                                      const std::string& category) = 0;
};

// journald through sd_journal_send, with the subsystem and category as the
// fields LOG_SUBSYSTEM and LOG_CATEGORY.
std::shared_ptr<UnifiedLogBackend> journalLogBackend();

}  // namespace orv
