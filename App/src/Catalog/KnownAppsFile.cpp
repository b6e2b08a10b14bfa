/*
 * Stores the list of known apps as a compact JSON array whose dates are numbers of seconds since 1
 * January 2001. On encoding, the record's own toJson writes each element and then its date fields
 * are overwritten with those numbers. On decoding, the dates are checked and read first, the
 * record's reader gets a copy holding placeholder dates, and the read dates are then put back. One
 * bad element makes the whole decode fail; it is not skipped.
 */
#include "TervanquilApp/Catalog/KnownAppsFile.hpp"

#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <cmath>

namespace tervanquil::KnownAppsFile {
namespace {

constexpr Date referenceDate{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};

// A date 90.5 seconds after the reference stays 90.5, while one exactly 90 seconds after becomes
// the integer 90.
Json dateNumber(Date date) {
    const double seconds = secondsSince2001(date);
    // Whole seconds are written as an integer, as the platform coder does.
    if (seconds == std::floor(seconds)) return static_cast<std::int64_t>(seconds);
    return seconds;
}

std::optional<Date> readDate(const Json& value) {
    // A string, null or any other non-number gives nullopt, and decode then rejects the element.
    if (!value.is_number()) return std::nullopt;
    return dateFromSecondsSince2001(value.get<double>());
}

} // namespace

double secondsSince2001(Date date) {
    // The count is taken as microseconds, matching the microsecond arithmetic in
    // dateFromSecondsSince2001: 1.5 s after the reference is 1500000 / 1e6 = 1.5.
    return static_cast<double>((date - referenceDate).count()) / 1e6;
}

std::optional<Date> dateFromSecondsSince2001(double seconds) {
    // NaN and infinities are turned away before rounding or casting.
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounds to whole microseconds: 0.0000015 s gives 1.5, which rounds to 2 µs.
    const double micros = std::round(seconds * 1e6);
    const double earliest = static_cast<double>((orv::kEarliestISODate - referenceDate).count());
    const double latest = static_cast<double>((orv::kLatestISODate - referenceDate).count());
    // Values outside the ISO date range count as unreadable, which also keeps the int64 cast below
    // in range.
    if (micros < earliest || micros > latest) return std::nullopt;
    return referenceDate + std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

std::string encode(const std::vector<KnownApp>& apps) {
    Json list = Json::array();
    for (const auto& app : apps) {
        Json json = toJson(app);
        json["firstSeen"] = dateNumber(app.firstSeen);
        if (app.lastConnection) json["lastConnection"] = dateNumber(*app.lastConnection);
        list.push_back(std::move(json));
    }
    return JSONWriter::compact().write(list);
}

std::optional<std::vector<KnownApp>> decode(std::string_view bytes) {
    // With exceptions turned off, bad input comes back as a discarded value and is not thrown.
    Json list = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<KnownApp> apps;
    apps.reserve(list.size());
    for (const auto& element : list) {
        // firstSeen is required, while lastConnection may be missing or null.
        if (!element.is_object() || !element.contains("firstSeen")) return std::nullopt;
        auto firstSeen = readDate(element["firstSeen"]);
        if (!firstSeen) return std::nullopt;
        std::optional<Date> lastConnection;
        if (element.contains("lastConnection") && !element["lastConnection"].is_null()) {
            lastConnection = readDate(element["lastConnection"]);
            if (!lastConnection) return std::nullopt;
        }
        // The record's own reader takes the other fields; its dates are put
        // in place afterwards.
        Json copy = element;
        // A default Date stands in, so the record's reader finds a firstSeen written in the form
        // it expects.
        copy["firstSeen"] = toJson(Date{});
        copy.erase("lastConnection");
        KnownApp app;
        try {
            // A throw from the reader, such as one for a field of the wrong type, makes the whole
            // file unreadable.
            fromJson(copy, app);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        app.firstSeen = *firstSeen;
        app.lastConnection = lastConnection;
        apps.push_back(std::move(app));
    }
    return apps;
}

} // namespace tervanquil::KnownAppsFile
