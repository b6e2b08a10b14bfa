/*
 * Parses IPv4 and IPv6 text into network-order bytes with inet_pton, and tests whether an address
 * lies in a CIDR network by comparing those bytes under a prefix mask. isPrivateAddress applies
 * cidrContains to fixed loopback, private and link-local ranges for each family.
 */
#include "TervanquilCore/Model/IPAddress.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace tervanquil {

namespace {

// Reads the magnitude unsigned and applies the sign afterwards, so "-9223372036854775808" fits
// while the same digits without the sign are out of range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars for an unsigned type takes no sign, so after one optional sign the text must
    // start with a digit. "+" alone and "--8" give nullopt.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

} // namespace

std::optional<std::vector<std::uint8_t>> addressBytes(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string terminated(text);
    std::uint8_t buffer[16];
    // IPv4 yields 4 bytes and IPv6 yields 16, so callers tell the family apart by the size.
    if (inet_pton(AF_INET, terminated.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 4);
    if (inet_pton(AF_INET6, terminated.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 16);
    return std::nullopt;
}

// Returns nullopt for malformed network text. Returns false when the address does not parse,
// belongs to the other family, or lies outside the network, and true otherwise.
std::optional<bool> cidrContains(std::string_view network, std::string_view address) {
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
    if (!bytes || bytes->size() != networkBytes->size()) return false;
    // The network is well formed, but a prefix wider than the family, such as /33 for IPv4,
    // matches no address.
    if (*prefix > static_cast<std::int64_t>(bytes->size() * 8)) return false;

    std::int64_t remaining = *prefix;
    // Whole bytes are compared while at least 8 prefix bits remain, then one partial byte under a
    // mask. Prefix 0 skips the loop, so it contains every address of the family.
    for (size_t i = 0; i < bytes->size() && remaining > 0; ++i, remaining -= 8) {
        if (remaining >= 8) {
            if ((*bytes)[i] != (*networkBytes)[i]) return false;
        } else {
            auto mask = static_cast<std::uint8_t>(0xFF << (8 - remaining));
            if (((*bytes)[i] & mask) != ((*networkBytes)[i] & mask)) return false;
        }
    }
    return true;
}

bool isPrivateAddress(std::string_view address) {
    auto bytes = addressBytes(address);
    if (!bytes) return false;
    if (bytes->size() == 4) {
        for (std::string_view network : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}) {
            if (cidrContains(network, address).value_or(false)) return true;
        }
        return false;
    }
    // Parsed once, on first use. An IPv6 address must equal ::1 exactly to count as loopback.
    static const std::vector<std::uint8_t> loopback = *addressBytes("::1");
    if (*bytes == loopback) return true;
    return cidrContains("fc00::/7", address).value_or(false) || cidrContains("fe80::/10", address).value_or(false);
}

} // namespace tervanquil
