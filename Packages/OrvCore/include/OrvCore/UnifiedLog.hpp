#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

// The system log keyed by subsystem and category. On Linux it is journald.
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
// fields LOG_SUBSYSTEM and LOG_CATEGORY; where there is no journal (a
// container, CI) every type reports itself disabled.
std::shared_ptr<UnifiedLogBackend> journalLogBackend();

// The same for a daemon, which must never run silent: where there is no
// journal its lines go to standard error instead.
std::shared_ptr<UnifiedLogBackend> journalOrStandardErrorBackend();

// Whether a journal listens on the journal's socket (not merely whether the
// socket file is there).
bool journalAvailable();

// The journal at `socketPath`; when no journal listens there, or a line
// cannot be sent to it, every line but debug ones goes to `fallback` (none:
// nowhere) as
// "<program>[<pid>]: [<category>] <message>", line breaks shown as " ⏎ ".
std::shared_ptr<UnifiedLogBackend> journalLogBackend(const std::string& socketPath, std::FILE* fallback);

}  // namespace orv
