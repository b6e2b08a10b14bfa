/*
 * Converts configuration kinds to and from their raw names through one table, and derives display
 * and grade names for a configuration.
 */
#include "TervanquilCore/Network/NetworkConfiguration.hpp"

#include <array>
#include <utility>

namespace tervanquil {

namespace {

using Kind = NetworkConfiguration::Kind;

// Both directions search this table in order, so a new kind needs an entry here and a matching
// array size.
constexpr std::array<std::pair<Kind, std::string_view>, 7> kRawValues{{
    {Kind::contentFilter, "contentFilter"},
    {Kind::vpn, "vpn"},
    {Kind::dnsProxy, "dnsProxy"},
    {Kind::appProxy, "appProxy"},
    {Kind::dnsSettings, "dnsSettings"},
    {Kind::pathController, "pathController"},
    {Kind::other, "other"},
}};

} // namespace

std::string_view rawValue(NetworkConfiguration::Kind kind) {
    for (const auto& [candidate, raw] : kRawValues) {
        if (candidate == kind) return raw;
    }
    // Reached only by a kind missing from the table.
    return "other";
}

// The match is exact and case-sensitive; an unknown name gives nothing.
std::optional<NetworkConfiguration::Kind> networkConfigurationKind(std::string_view raw) {
    for (const auto& [kind, candidate] : kRawValues) {
        if (candidate == raw) return kind;
    }
    return std::nullopt;
}

std::string NetworkConfiguration::displayName() const {
    if (name == "com.apple.preferences.application-firewall") return "macOS Application Firewall";
    // Only VPNs show their application, and only when it differs from the name: "Office" and
    // "Client" give "Office (Client)".
    if (kind == Kind::vpn && applicationName && *applicationName != name) return name + " (" + *applicationName + ")";
    return name;
}

std::optional<std::string> NetworkConfiguration::gradeName() const {
    // Grades other than 1 and 2, or no grade, have no name.
    if (filterGrade == 1) return "firewall";
    if (filterGrade == 2) return "inspector";
    return std::nullopt;
}

} // namespace tervanquil
