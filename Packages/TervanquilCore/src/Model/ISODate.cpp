/*
 * Converts a count of seconds since 1970, given as a double, into a Date, saturating at Date's
 * bounds instead of overflowing.
 */
#include "TervanquilCore/Model/ISODate.hpp"

#include <cmath>

namespace tervanquil {

std::optional<Date> clampedDate(double secondsSince1970) {
    using namespace std::chrono;
    if (std::isnan(secondsSince1970)) return std::nullopt;
    // The bounds are Date's range cut down to whole seconds. Inputs at or beyond them, infinities
    // included, become Date::max() or Date::min(), while NaN gives nullopt.
    constexpr double latest = static_cast<double>(duration_cast<seconds>(Date::duration::max()).count());
    constexpr double earliest = static_cast<double>(duration_cast<seconds>(Date::duration::min()).count());
    if (secondsSince1970 >= latest) return Date::max();
    if (secondsSince1970 <= earliest) return Date::min();
    return Date(duration_cast<Date::duration>(duration<double>(secondsSince1970)));
}

} // namespace tervanquil
