#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// Wall-clock dates of flows, rules and records.
using Date = std::chrono::system_clock::time_point;

// A date can hold about the years 1678 to 2262. Later or earlier instants (a
// profile's NotAfter of 9999-12-31, a rule until the year 2300) saturate at
// its ends instead of wrapping round to a date centuries away.
Date clampedDate(std::chrono::sys_seconds instant);
// The same for seconds since 1970 as a real number; nothing for NaN.
std::optional<Date> clampedDate(double secondsSince1970);

// "2025-01-31T08:15:00Z": UTC, whole seconds (a fraction is dropped, rounding
// towards the past).
std::string formatISODate(Date date);

// The same instant written in a zone `offsetSeconds` east of UTC, ending in
// that offset as "+01:00", or in "Z" when the offset is zero.
std::string formatISODate(Date date, int offsetSeconds);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset ("+01:00" or
// "+0100"). Fractional seconds and every other form are refused.
std::optional<Date> parseISODate(std::string_view text);

} // namespace tervanquil
