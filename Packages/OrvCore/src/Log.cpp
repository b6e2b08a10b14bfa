/*
 * Sends each log event to the system log through a per-category logger that is cached from the
 * backend. If the event is at or above the minimum level, it also goes to every added sink and,
 * when echo is on, to standard error. Subsystem, level, echo flag, sinks and the logger cache
 * share one mutex. Emitting copies what it needs under the lock and writes outside it, and
 * CategoryLogger forwards through the shared instance.
 */
#include "OrvCore/Log.hpp"

#include "OrvCore/FileIO.hpp"

#include <unistd.h>

namespace orv {
namespace {

UnifiedLogType unifiedType(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return UnifiedLogType::debug;
        case LogLevel::info: return UnifiedLogType::info;
        case LogLevel::notice: return UnifiedLogType::defaultType;
        case LogLevel::error: return UnifiedLogType::error;
    }
    // Reached only for a value outside the four named levels.
    return UnifiedLogType::defaultType;
}

}  // namespace

Log& Log::shared() {
    // A function-local static is built on first use, and its construction is thread-safe.
    static Log log;
    return log;
}

// Executables here carry no bundle identifier, so events start under the
// maker's name until the program configures its own subsystem.
Log::Log() : Log(journalLogBackend()) {}

Log::Log(std::shared_ptr<UnifiedLogBackend> backend)
    : backend_(std::move(backend)), subsystem_("Orrinvale") {}

void Log::configure(const std::string& subsystem) {
    std::lock_guard guard(lock_);
    subsystem_ = subsystem;
    // The cached loggers were made for the old subsystem. Clearing them makes the next event in
    // each category build a new one.
    loggers_.clear();
}

std::string Log::subsystem() const {
    std::lock_guard guard(lock_);
    return subsystem_;
}

LogLevel Log::minimumLevel() const {
    std::lock_guard guard(lock_);
    return minimumLevel_;
}

void Log::setMinimumLevel(LogLevel level) {
    std::lock_guard guard(lock_);
    minimumLevel_ = level;
}

bool Log::echoToStderr() const {
    std::lock_guard guard(lock_);
    return echoToStderr_;
}

void Log::setEchoToStderr(bool echo) {
    std::lock_guard guard(lock_);
    echoToStderr_ = echo;
}

void Log::addSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard guard(lock_);
    sinks_.push_back(std::move(sink));
}

// The short name glibc takes from argv[0], without its directory.
std::string Log::processName() { return program_invocation_short_name; }

void Log::log(LogLevel level, const std::string& category, const std::string& message) {
    emit(LogEvent{std::chrono::system_clock::now(), level, category, message, processName()}, true);
}

std::shared_ptr<UnifiedLogger> Log::loggerFor(const std::string& category) {
    std::lock_guard guard(lock_);
    auto found = loggers_.find(category);
    if (found != loggers_.end()) return found->second;
    // The backend is called while the lock is held, so two threads never both make a logger for
    // the same category.
    auto logger = backend_->makeLogger(subsystem_, category);
    loggers_.emplace(category, logger);
    return logger;
}

void Log::emit(const LogEvent& event, bool unified) {
    // The system log gets every event its logger enables, whatever minimumLevel_ is; the minimum
    // only gates the sinks and the echo.
    if (unified) {
        // Outside the lock: the system log may block.
        auto logger = loggerFor(event.category);
        auto type = unifiedType(event.level);
        if (logger && logger->isEnabled(type)) logger->write(type, event.message);
    }

    LogLevel minimum;
    std::vector<std::shared_ptr<LogSink>> sinks;
    bool echo;
    {
        std::lock_guard guard(lock_);
        minimum = minimumLevel_;
        // Copying the list lets each sink's write run without the lock, and sinks added meanwhile
        // do not disturb the loop.
        sinks = sinks_;
        echo = echoToStderr_;
    }
    if (event.level < minimum) return;
    for (const auto& sink : sinks) sink->write(event);
    if (echo) writeAll(STDERR_FILENO, event.formatted() + "\n");  // best effort
}

void CategoryLogger::debug(const std::string& message) const {
    // Every level goes through Log::shared(), so a CategoryLogger made before configure logs under
    // whatever subsystem is current at each call.
    Log::shared().log(LogLevel::debug, category, message);
}
void CategoryLogger::info(const std::string& message) const {
    Log::shared().log(LogLevel::info, category, message);
}
void CategoryLogger::notice(const std::string& message) const {
    Log::shared().log(LogLevel::notice, category, message);
}
void CategoryLogger::error(const std::string& message) const {
    Log::shared().log(LogLevel::error, category, message);
}

}  // namespace orv
