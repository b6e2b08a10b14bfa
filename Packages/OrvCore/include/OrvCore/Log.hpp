#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvCore/LogEvent.hpp"
#include "OrvCore/LogLevel.hpp"
#include "OrvCore/UnifiedLog.hpp"

namespace orv {

// One destination of events. Called on the logging threads, possibly from
// several at once: a sink that needs order provides it itself.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEvent& event) = 0;
};

// The process's log. Every event reaches the unified log; events at or above
// the minimum level also reach the sinks and, when asked, standard error.
class Log final {
public:
    static Log& shared();

    Log();
    explicit Log(std::shared_ptr<UnifiedLogBackend> backend);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Each category gets a new system logger under the new subsystem at its
    // next event.
    void configure(const std::string& subsystem);
    std::string subsystem() const;

    LogLevel minimumLevel() const;
    void setMinimumLevel(LogLevel level);
    bool echoToStderr() const;
    void setEchoToStderr(bool echo);

    // There is no removal; a sink added twice receives each event twice.
    void addSink(std::shared_ptr<LogSink> sink);

    void log(LogLevel level, const std::string& category, const std::string& message);
    void emit(const LogEvent& event, bool unified);

    // The name the log stamps on events: the running executable's short name.
    static std::string processName();

private:
    std::shared_ptr<UnifiedLogger> loggerFor(const std::string& category);

    mutable std::mutex lock_;
    std::shared_ptr<UnifiedLogBackend> backend_;
    std::string subsystem_;
    std::vector<std::shared_ptr<LogSink>> sinks_;
    std::map<std::string, std::shared_ptr<UnifiedLogger>> loggers_;
    LogLevel minimumLevel_ = LogLevel::info;
    bool echoToStderr_ = false;
};

// Logs through Log::shared() under a fixed category.
struct CategoryLogger {
    std::string category;

    explicit CategoryLogger(std::string category_) : category(std::move(category_)) {}

    void debug(const std::string& message) const;
    void info(const std::string& message) const;
    void notice(const std::string& message) const;
    void error(const std::string& message) const;
};

}  // namespace orv
