#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tervanquil::netfilter {

// An address of a flow (network order; the first 4 bytes for AF_INET) as
// inet_ntop() writes it, character for character: the rules and the
// history compare the text. Written here because inet_ntop() formats each
// IPv4 byte and each IPv6 group through sprintf, and every flow decided
// has two addresses.
std::string addressText(int family, const std::array<std::uint8_t, 16>& bytes);

} // namespace tervanquil::netfilter
