#pragma once

#include "OrvCore/ISODate.hpp"

#include <chrono>
#include <optional>

namespace tervanquil {

// Wall-clock dates of flows, rules and records, in microseconds: every date
// from the year 0001 to 9999 that the coder writes reads back unchanged, and
// a rule "until 2300" compares as the year 2300.
using Date = orv::ISODate;

// The wall clock's present as a date.
inline Date currentDate() { return std::chrono::floor<Date::duration>(std::chrono::system_clock::now()); }

// Seconds since 1970 as a real number, saturating at the ends of a date
// rather than wrapping round; nothing for NaN.
std::optional<Date> clampedDate(double secondsSince1970);

// "2025-01-31T08:15:00Z": UTC, whole seconds (a fraction is dropped, rounding
// towards the past); with `offsetSeconds` east of UTC, the instant on that
// zone's clock ending in "+01:00".
using orv::formatISODate;

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+01:00".
// Fractional seconds, an offset without its colon and every other form are
// refused.
using orv::parseISODate;

} // namespace tervanquil
