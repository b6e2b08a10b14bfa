#pragma once

// Base64 as the unlock codes, key files and profile key entries write it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

using Bytes = std::vector<std::uint8_t>;

namespace Base64 {

// Standard alphabet (RFC 4648) with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
// Standard alphabet with exactly the padding it needs and no other character
// anywhere (no white space either). out is written only on success.
bool decode(std::string_view text, Bytes& out);
// URL-safe alphabet (RFC 4648 section 5), no padding.
std::string encodeURL(std::span<const std::uint8_t> bytes);
// URL-safe or standard alphabet, padding optional. out is written only on success.
bool decodeURL(std::string_view text, Bytes& out);

}  // namespace Base64

}  // namespace tervanquil
