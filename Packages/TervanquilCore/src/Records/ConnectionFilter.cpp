/*
 * Decides whether an address lies inside a network written as address/prefix. The prefix is read
 * as a strict signed decimal, both sides become bytes through addressBytes, whole bytes are
 * compared and a mask covers the last partial byte. The optional result separates three cases:
 * nullopt when the network text is not CIDR, false when it is but the address is outside or of the
 * other family, true when inside.
 */
#include "TervanquilCore/Records/ConnectionFilter.hpp"

#include "TervanquilCore/Model/IPAddress.hpp"

#include <charconv>
#include <cstdint>

namespace tervanquil {

namespace {

// Only one optional sign and then ASCII digits are allowed, so "" and "+-5" give nullopt. The
// digits are read unsigned so that the lowest value fits: "-9223372036854775808" gives 2^63, which
// equals INT64_MAX + 1 and is accepted.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Unsigned subtraction wraps modulo 2^64, and the cast then yields the negative value.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

} // namespace

std::optional<bool> ConnectionFilter::cidr(std::string_view network, std::string_view address) {
    size_t start = network.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    network.remove_prefix(start);
    size_t slash = network.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto prefix = decimalInteger(network.substr(slash + 1));
    // A negative prefix would otherwise contain every address: a typo such as
    // "10.0.0.0/-8" must not widen a rule to the whole family.
    if (!prefix || *prefix < 0) return std::nullopt;
    auto networkBytes = addressBytes(network.substr(0, slash));
    if (!networkBytes) return std::nullopt;

    auto bytes = addressBytes(address);
    // An address that cannot be read, or one of the other family, is simply outside the network.
    if (!bytes || bytes->size() != networkBytes->size()) return false;
    if (*prefix > static_cast<std::int64_t>(bytes->size() * 8)) return false;

    std::int64_t remaining = *prefix;
    for (size_t i = 0; i < bytes->size() && remaining > 0; ++i, remaining -= 8) {
        if (remaining >= 8) {
            if ((*bytes)[i] != (*networkBytes)[i]) return false;
        } else {
            // With 3 bits left the mask is 0xFF << 5 = 0xE0, which keeps the top three bits.
            auto mask = static_cast<std::uint8_t>(0xFF << (8 - remaining));
            if (((*bytes)[i] & mask) != ((*networkBytes)[i] & mask)) return false;
        }
    }
    return true;
}

} // namespace tervanquil
