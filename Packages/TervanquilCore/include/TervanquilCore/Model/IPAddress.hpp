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

// Whether `address` lies in `network` ("address/prefix"): the one network
// membership test of the system (rule matching, the managed-rule reader,
// proxy exceptions, the filter language). Nothing when the network text is
// unusable: no "/" after a non-empty start (leading "/" are skipped), a
// prefix that is not wholly a decimal integer, a negative prefix, or an
// address part that is not numeric. False when the address is not numeric
// (host names, zone suffixes, empty text), of the other family (a mapped IPv4
// address is IPv6 here), or the prefix is wider than the family. Texts are
// not trimmed.
std::optional<bool> cidrContains(std::string_view network, std::string_view address);

// Loopback, private and link-local ranges of either family.
bool isPrivateAddress(std::string_view address);

} // namespace tervanquil
