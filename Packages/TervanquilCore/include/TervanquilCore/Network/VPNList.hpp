#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// One network connection service (VPN) with its state.
struct VPNService {
    std::string id; // UUID text, upper case
    std::string name;
    std::string state; // such as "Connected"
    std::string kind;  // the bracketed type at the end of the line; may be empty
    bool enabled = false;

    bool isConnected() const;

    bool operator==(const VPNService&) const = default;
};

namespace VPNList {

// The connection-service list, one record per service line, in line order.
std::vector<VPNService> parse(std::string_view text);

} // namespace VPNList

} // namespace tervanquil
