#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

// Ordered by severity: comparisons follow the declaration order.
enum class LogLevel { debug, info, notice, error };

inline constexpr std::array<LogLevel, 4> allLogLevels{LogLevel::debug, LogLevel::info,
                                                      LogLevel::notice, LogLevel::error};

// "debug", "info", "notice", "error".
std::string_view text(LogLevel level);

// Reading is exact: another capitalisation is no level.
class LogDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws LogDecodingError for any text that is not one of the four level texts.
LogLevel logLevelFromText(std::string_view text);

}  // namespace orv
