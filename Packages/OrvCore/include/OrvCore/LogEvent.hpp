#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvCore/LogLevel.hpp"

namespace orv {

struct LogEvent {
    std::chrono::system_clock::time_point date;
    LogLevel level = LogLevel::info;
    std::string category;
    std::string message;
    std::string process;

    bool operator==(const LogEvent&) const = default;

    // One line, no line feed of its own: local date and time with three
    // fraction digits and the zone offset, the level padded to six, the
    // category in brackets, the process and the message with line feeds
    // shown as " ⏎ ".
    std::string formatted() const;
};

// Keys in the order date, level, category, message, process; the date as the
// system's coder writes it (UTC, whole seconds, "Z").
nlohmann::ordered_json toJson(const LogEvent& event);

// All five keys are required; throws LogDecodingError otherwise.
LogEvent logEventFromJson(const nlohmann::json& json);

}  // namespace orv
