#include "TervanquilCore/Model/ISODate.hpp"

#include <cmath>

#include <cstdio>

namespace tervanquil {

namespace {

using namespace std::chrono;

bool readDigits(std::string_view text, size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

std::string formatISODate(Date date, int offsetSeconds) {
    auto secondsSinceEpoch = floor<seconds>(date) + seconds(offsetSeconds);
    auto day = floor<days>(secondsSinceEpoch);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{secondsSinceEpoch - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string text = buffer;
    if (offsetSeconds == 0) return text + "Z";
    int magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return text + buffer;
}

std::string formatISODate(Date date) { return formatISODate(date, 0); }

std::optional<Date> parseISODate(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (text.size() < 20) return std::nullopt;
    if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) || text[7] != '-' ||
        !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(19);
    int offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 || zone.size() == 5) {
        int oh, om;
        bool colon = zone.size() == 6;
        if ((zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) || (colon && zone[3] != ':') ||
            !readDigits(zone, colon ? 4 : 3, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    return clampedDate(sys_seconds(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) -
                       seconds(offset));
}

Date clampedDate(std::chrono::sys_seconds instant) {
    constexpr auto latest = duration_cast<seconds>(Date::duration::max()).count();
    constexpr auto earliest = duration_cast<seconds>(Date::duration::min()).count();
    const auto count = instant.time_since_epoch().count();
    if (count >= latest) return Date::max();
    if (count <= earliest) return Date::min();
    return Date(duration_cast<Date::duration>(instant.time_since_epoch()));
}

std::optional<Date> clampedDate(double secondsSince1970) {
    if (std::isnan(secondsSince1970)) return std::nullopt;
    constexpr double latest = static_cast<double>(duration_cast<seconds>(Date::duration::max()).count());
    constexpr double earliest = static_cast<double>(duration_cast<seconds>(Date::duration::min()).count());
    if (secondsSince1970 >= latest) return Date::max();
    if (secondsSince1970 <= earliest) return Date::min();
    return Date(duration_cast<Date::duration>(duration<double>(secondsSince1970)));
}

} // namespace tervanquil
