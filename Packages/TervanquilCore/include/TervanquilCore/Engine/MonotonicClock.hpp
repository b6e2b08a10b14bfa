#pragma once

#include <string>

namespace tervanquil::MonotonicClock {

// Seconds since boot, counting through sleep and unaffected by changes of
// the wall clock (CLOCK_BOOTTIME).
double seconds();

// The boot time in whole seconds since 1970, as decimal digits ("0" when it
// cannot be read). Computed once per process, so uptime-timed state saved
// before a restart of the filter is recognised as belonging to another boot.
const std::string& bootID();

} // namespace tervanquil::MonotonicClock
