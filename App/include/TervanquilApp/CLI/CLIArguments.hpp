#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How the command line reads numbers from its arguments. A text that is no
// number gives none, and the command falls back to its default.
namespace tervanquil::CLI {

// The whole text: an optional "+" or "-", then one or more ASCII digits,
// within the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// The whole text as the C library's strtod reads it in the C locale: sign,
// digits, fraction, exponent, hexadecimal, and the words for infinity and
// not-a-number. Leading white space or anything left over makes no number.
std::optional<double> decimalNumber(std::string_view text);

} // namespace tervanquil::CLI
