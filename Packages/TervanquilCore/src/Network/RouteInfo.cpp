/*
 * Parses "key: value" lines of route output into a RouteInfo with its destination, gateway and
 * interface.
 */
#include "TervanquilCore/Network/RouteInfo.hpp"

#include "TextScan.hpp"

namespace tervanquil {

// Lines without a colon and unknown keys are skipped, and a repeated key overwrites the earlier
// value. Without an interface the result is nullopt.
std::optional<RouteInfo> RouteInfo::parse(std::string_view text) {
    RouteInfo route;
    for (auto line : textscan::split(text, '\n')) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = textscan::trim(line.substr(0, colon), " \t");
        // The value is everything after the first colon, so "gateway: fe80::1" keeps "fe80::1".
        std::string value(textscan::trim(line.substr(colon + 1), " \t"));
        if (key == "destination") route.destination = std::move(value);
        else if (key == "gateway") route.gateway = std::move(value);
        else if (key == "interface") route.interface = std::move(value);
    }
    if (!route.interface) return std::nullopt;
    return route;
}

} // namespace tervanquil
