#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// The route to one destination address, as the route lookup prints it.
struct RouteInfo {
    std::optional<std::string> destination;
    std::optional<std::string> gateway;
    std::optional<std::string> interface;

    // Nothing unless the output names an interface.
    static std::optional<RouteInfo> parse(std::string_view text);

    bool operator==(const RouteInfo&) const = default;
};

} // namespace tervanquil
