#pragma once

#include <optional>
#include <string_view>

namespace tervanquil {

// The connection filter-expression language. For now it holds the one
// network-membership test of the system, used by rule matching and the
// managed-rule reader as well.
struct ConnectionFilter {
    // Whether `address` lies in `network` ("address/prefix"). Nothing when
    // the network text is unusable: no "/" after a non-empty start (leading
    // "/" are skipped), a prefix that is not wholly a decimal integer, a
    // negative prefix, or an address part that is not numeric. False when the
    // address is not numeric (host names, zone suffixes, empty text), of the
    // other family (a mapped IPv4 address is IPv6 here), or the prefix is wider
    // than the family. Texts are not trimmed.
    static std::optional<bool> cidr(std::string_view network, std::string_view address);
};

} // namespace tervanquil
