#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cstdint>
#include <string>

namespace tervanquil {

// Tells the application that a connection was blocked under the
// administrator's policy, so the user sees why.
struct BlockNotice {
    std::string message;     // the profile's block message
    std::string appName;     // the blocked process's display name
    std::string destination; // host, else address, else "unknown"
    std::int64_t suppressed = 0; // denials without a notice of their own since the last one

    bool operator==(const BlockNotice&) const = default;
};

Json toJson(const BlockNotice& notice);
void fromJson(const Json& json, BlockNotice& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::BlockNotice> {
    size_t operator()(const tervanquil::BlockNotice& n) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, n.message);
        tervanquil::hashCombine(seed, n.appName);
        tervanquil::hashCombine(seed, n.destination);
        tervanquil::hashCombine(seed, n.suppressed);
        return seed;
    }
};
