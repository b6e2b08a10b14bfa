#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The one ISO-8601 date form of the system's files, messages and log lines:
// "2025-01-31T08:15:00Z", or with the offset of a zone as "+01:00".
namespace orv {

// A wall-clock instant counted in microseconds: wide enough for every year
// the form can write (0001 to 9999), fine enough for the log's milliseconds.
using ISODate = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The first and the last second the form can write.
inline constexpr ISODate kEarliestISODate{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr ISODate kLatestISODate{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                        std::chrono::seconds(86399)};

// The instant as read on a clock `offsetSeconds` east of UTC, followed by
// `fractionDigits` (0 to 6) digits of the second, rounded towards the past,
// and the offset: "Z" when it is zero, else "+01:00" (whole minutes). An
// instant outside the years 0001 to 9999 is written as the nearest one
// within them.
std::string formatISODate(ISODate date, int offsetSeconds = 0, int fractionDigits = 0);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM"/"-HH:MM".
// Fractions of a second, an offset without its colon, and instants outside
// the years 0001 to 9999 are refused, so what this reads the formatter
// writes back unchanged.
std::optional<ISODate> parseISODate(std::string_view text);

} // namespace orv
