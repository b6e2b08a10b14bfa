/*
 * Works out time zone offsets with ICU. current reads the host's zone identifier, or returns UTC
 * when ICU detects none. offsetSeconds looks that identifier up again on each call and gives
 * standard plus daylight offset at an instant.
 */
#include "TervanquilCore/Records/TimeZone.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tervanquil {

TimeZone TimeZone::current() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone) return utc();
    icu::UnicodeString id;
    zone->getID(id);
    TimeZone out;
    out.identifier.clear();
    id.toUTF8String(out.identifier);
    return out;
}

int TimeZone::offsetSeconds(Date date) const {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    if (!zone) return 0;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // false means the date is a UTC instant, not a local time.
    zone->getOffset(static_cast<UDate>(millis), false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    // Milliseconds to seconds: 3600000 raw plus 3600000 daylight gives 7200.
    return (raw + dst) / 1000;
}

} // namespace tervanquil
