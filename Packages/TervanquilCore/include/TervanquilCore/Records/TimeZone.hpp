#pragma once

#include "TervanquilCore/Model/ISODate.hpp"

#include <string>

namespace tervanquil {

// A time zone by its identifier ("Europe/Vienna", "UTC", or a fixed offset
// such as "GMT+05:30"), with the offset it has at a given instant. An
// identifier the time-zone database does not know counts as UTC.
struct TimeZone {
    std::string identifier = "UTC";

    static TimeZone utc() { return {}; }
    // The zone of this machine (TZ, else /etc/localtime).
    static TimeZone current();

    // Seconds east of UTC at `date`, daylight saving included.
    int offsetSeconds(Date date) const;

    bool operator==(const TimeZone&) const = default;
};

} // namespace tervanquil
