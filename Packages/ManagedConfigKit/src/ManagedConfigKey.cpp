/*
 * Turns setting texts into typed values and back for the built-in codecs. Each decoder takes the
 * whole text or nothing, so a malformed forced or stored value gives no value and resolution falls
 * through to the next source.
 */
#include "ManagedConfigKit/ManagedConfigKey.hpp"

#include <charconv>

namespace managedconfig::codec {

std::optional<bool> decodeBool(std::string_view text) {
    std::string lower(text);
    // Only ASCII letters are lowered, byte by byte and without the locale, so "TRUE" and "Yes"
    // match while other bytes stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "true" || lower == "1" || lower == "yes") return true;
    if (lower == "false" || lower == "0" || lower == "no") return false;
    return std::nullopt;
}

std::string encodeBool(bool value) { return value ? "true" : "false"; }

std::optional<std::int64_t> decodeInteger(std::string_view text) {
    // from_chars takes a "-" but not a "+", and nothing else around the digits.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Once a "+" is dropped, a following "-" would be read by from_chars, so "+-3" is refused
        // here.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // Also catches a lone "+" emptied above.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string encodeInteger(std::int64_t value) { return std::to_string(value); }

std::optional<double> decodeDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string encodeDouble(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // The shortest round-trip text for 30 is "30", with no point, exponent or n, so it becomes
    // "30.0"; 1e20 gives "1e+20" and stays as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0"; // "n": inf and nan stay as they are
    return text;
}

} // namespace managedconfig::codec
