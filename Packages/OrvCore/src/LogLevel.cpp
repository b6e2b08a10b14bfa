/*
 * Maps each log level to its lowercase name and back.
 */
#include "OrvCore/LogLevel.hpp"

namespace orv {

std::string_view text(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
    }
    // Reached only for values outside the four levels.
    return "info";
}

LogLevel logLevelFromText(std::string_view candidate) {
    for (LogLevel level : allLogLevels) {
        // The match is exact and case-sensitive: "Info" throws.
        if (text(level) == candidate) return level;
    }
    throw LogDecodingError("Cannot initialize LogLevel from invalid String value " +
                           std::string(candidate));
}

}  // namespace orv
