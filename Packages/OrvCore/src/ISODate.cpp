/*
 * Formats and parses ISO 8601 timestamps in a fixed layout. Formatting shifts the instant by a UTC
 * offset, writes the fields digit by digit, then adds up to six fraction digits and "Z" or ±HH:MM.
 * Parsing accepts only whole seconds and turns the offset back into UTC. Both keep instants
 * between kEarliestISODate and kLatestISODate.
 */
#include "OrvCore/ISODate.hpp"

#include <algorithm>
#include <cstdio>

namespace orv {

namespace {

using namespace std::chrono;

// Reads exactly count ASCII digits with no sign. It fails on a too-short string or any non-digit,
// and then leaves out untouched.
bool readDigits(std::string_view text, size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

std::string formatISODate(ISODate date, int offsetSeconds, int fractionDigits) {
    // Clamped before the shift too, so that the ends of the type cannot overflow.
    const ISODate local = std::clamp(std::clamp(date, kEarliestISODate, kLatestISODate) + seconds(offsetSeconds),
                                     kEarliestISODate, kLatestISODate);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    // What remains after flooring to whole days is the local time of day, which is never negative,
    // kept to microseconds.
    const hh_mm_ss<microseconds> time{local - day};
    // Digit by digit: every history record is dated, and a formatted print
    // cost more than the rest of the record's line.
    std::string text = "0000-00-00T00:00:00";
    const auto put = [&text](std::size_t end, int value, std::size_t width) {
        // Writes right to left, ending just before index end, and pads with zeros: put(7, 3, 2)
        // writes "03" at indexes 5 and 6.
        for (std::size_t i = 1; i <= width; ++i, value /= 10) text[end - i] = static_cast<char>('0' + value % 10);
    };
    put(4, static_cast<int>(ymd.year()), 4);
    put(7, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
    put(10, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
    put(13, static_cast<int>(time.hours().count()), 2);
    put(16, static_cast<int>(time.minutes().count()), 2);
    put(19, static_cast<int>(time.seconds().count()), 2);
    char buffer[64];
    int length;
    fractionDigits = std::clamp(fractionDigits, 0, 6);
    if (fractionDigits > 0) {
        long long fraction = time.subseconds().count();
        // Microseconds are cut, not rounded, to the digits asked for: 123456 with 3 digits becomes
        // 123, printed as ".123".
        for (int i = fractionDigits; i < 6; ++i) fraction /= 10;
        length = std::snprintf(buffer, sizeof buffer, ".%0*lld", fractionDigits, fraction);
        text.append(buffer, static_cast<size_t>(length));
    }
    if (offsetSeconds == 0) return text + "Z";
    const int magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // Seconds of the offset are dropped: -19800 gives "-05:30".
    length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                           (magnitude % 3600) / 60);
    return text.append(buffer, static_cast<size_t>(length));
}

std::optional<ISODate> parseISODate(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The shortest accepted form is 20 characters: 19 of date and time plus "Z". Fraction digits
    // after the seconds are not accepted.
    if (text.size() < 20) return std::nullopt;
    if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) || text[7] != '-' ||
        !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    const std::string_view zone = text.substr(19);
    int offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6) {
        int oh, om;
        if ((zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) || zone[3] != ':' ||
            !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The sign applies to hours and minutes together: "-05:30" gives -19800.
        offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Second 60 is refused, so leap seconds do not parse.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // Rejects days that do not exist, such as February 30, and months 0 or 13.
    if (!ymd.ok()) return std::nullopt;
    const ISODate instant =
        sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
    if (instant < kEarliestISODate || instant > kLatestISODate) return std::nullopt;
    return instant;
}

} // namespace orv
