#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tervanquil {

// The remote end of a flow.
struct Destination {
    std::optional<std::string> host;    // normalised when built here
    std::optional<std::string> address; // numeric, lower-case
    std::optional<std::int64_t> port;

    Destination() = default;
    // Normalises the host and lower-cases the address; decoding from JSON
    // does not, so stored texts stay exactly as written.
    Destination(std::optional<std::string> host, std::optional<std::string> address,
                std::optional<std::int64_t> port);

    // Unicode lower case, then every trailing "." removed.
    static std::string normalize(std::string_view text);

    // The host, else the address, else "unknown".
    std::string displayName() const;

    bool operator==(const Destination&) const = default;
};

// Unicode lower-case mapping (ASCII takes a fast path).
std::string lowercased(std::string_view text);

Json toJson(const Destination& destination);
void fromJson(const Json& json, Destination& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::Destination> {
    size_t operator()(const tervanquil::Destination& d) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, d.host);
        tervanquil::hashCombine(seed, d.address);
        tervanquil::hashCombine(seed, d.port);
        return seed;
    }
};
