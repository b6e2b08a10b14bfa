#pragma once

#include <cstdint>

namespace tervanquil::FilterMarks {

// The bits of the packet and connection marks that the filter's firewall
// rules set and read on Linux (the top byte); the machine's own marks keep
// every other bit. The filter's rules and `info` both name them from here.
inline constexpr std::uint32_t bits = 0xff000000;

} // namespace tervanquil::FilterMarks
