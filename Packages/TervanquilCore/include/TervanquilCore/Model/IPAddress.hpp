#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tervanquil {

// The 4 (IPv4, dotted decimal) or 16 (IPv6, no zone suffix) bytes of a
// numeric address in network order, or nothing for every other text. Host
// names are never resolved.
std::optional<std::vector<std::uint8_t>> addressBytes(std::string_view text);

inline bool isNumericAddress(std::string_view text) { return addressBytes(text).has_value(); }

} // namespace tervanquil
