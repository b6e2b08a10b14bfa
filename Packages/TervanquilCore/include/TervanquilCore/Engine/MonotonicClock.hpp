#pragma once

#include <string>
#include <string_view>

namespace tervanquil::MonotonicClock {

// Seconds since boot, counting through sleep and unaffected by changes of
// the wall clock (CLOCK_BOOTTIME): the system time source's uptime.
double seconds();

// The kernel's identifier of this boot (/proc/sys/kernel/random/boot_id),
// read once per process, so uptime-timed state saved before a restart of
// the filter is recognised as belonging to another boot. Setting the wall
// clock does not change it. When it cannot be read, an identifier of this
// process alone: state saved earlier then counts as another boot's, which
// is the safe side.
const std::string& bootID();

// The identifier in the text of the boot_id file (a lower-case UUID and a
// line feed), or empty for anything else, such as the boot time in decimal
// seconds that older versions stored.
std::string bootIDFrom(std::string_view text);

} // namespace tervanquil::MonotonicClock
