#pragma once

#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Network/ProxyConfiguration.hpp"
#include "TervanquilCore/Network/RouteInfo.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// One stage of a connection's way through the machine.
struct PathStage {
    enum class Tone { normal, allowed, denied, note };
    enum class Status { ok, blocked, neutral };

    std::string id; // "app", "dns", "proxy", "filters", "route" or "destination"
    std::string title;
    std::vector<std::string> lines;
    Tone tone = Tone::normal;
    Status status = Status::ok;

    std::string shortTitle() const;
    std::string tinyTitle() const;

    bool operator==(const PathStage&) const = default;
};

namespace PathBuilder {

inline constexpr std::string_view orderNote =
    "Order of a connection: the app resolves the name (DNS), its network stack picks a proxy, the connection is "
    "opened and content filters judge it, then it is routed (VPN or not). Not yet checked against a computer with "
    "several filters.";

// The six stages app, dns, proxy, filters, route, destination. Stages after a
// blocked one are neutral: the connection never got there.
std::vector<PathStage> build(const ConnectionRecord& record, const NetworkInventory& inventory,
                             const std::optional<RouteInfo>& route, const std::optional<ProxyChoice>& proxy);

} // namespace PathBuilder

} // namespace tervanquil
