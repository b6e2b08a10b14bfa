#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// Wall-clock dates of flows, rules and records.
using Date = std::chrono::system_clock::time_point;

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
