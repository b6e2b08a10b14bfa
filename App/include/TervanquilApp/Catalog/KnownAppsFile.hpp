#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TervanquilCore/Model/KnownApp.hpp"

// The catalogue's file, "known-apps.json": one compact JSON array of the
// entries in catalogue order. Unlike the inter-process payloads, its dates
// (firstSeen, lastConnection) are numbers: seconds since 2001-01-01 00:00:00
// UTC, with a fraction where the date has one.
namespace tervanquil::KnownAppsFile {

// Throws EncodingError when a date cannot be written.
std::string encode(const std::vector<KnownApp>& apps);
// Absent when the bytes are no such array: not JSON, another shape, a
// required field missing, or a date written any other way (as ISO-8601 text,
// say).
std::optional<std::vector<KnownApp>> decode(std::string_view bytes);

// Seconds since 2001-01-01 00:00:00 UTC, and back (absent out of range).
double secondsSince2001(Date date);
std::optional<Date> dateFromSecondsSince2001(double seconds);

} // namespace tervanquil::KnownAppsFile
