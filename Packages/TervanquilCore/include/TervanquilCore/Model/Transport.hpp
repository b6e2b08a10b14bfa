#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cstdint>
#include <string>

namespace tervanquil {

// A flow's transport. The case decides equality, not the number:
// other(6) is not tcp.
struct Transport {
    enum class Kind { tcp, udp, other };

    Kind kind = Kind::tcp;
    std::int64_t number = 0; // the IP protocol number, for `other` only

    static Transport tcp() { return {Kind::tcp, 0}; }
    static Transport udp() { return {Kind::udp, 0}; }
    static Transport other(std::int64_t protocol) { return {Kind::other, protocol}; }

    // "TCP", "UDP" or "IP " and the number.
    std::string displayName() const;

    bool operator==(const Transport&) const = default;
};

Json toJson(const Transport& transport);
void fromJson(const Json& json, Transport& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::Transport> {
    size_t operator()(const tervanquil::Transport& t) const noexcept {
        size_t seed = static_cast<size_t>(t.kind);
        tervanquil::hashCombine(seed, t.number);
        return seed;
    }
};
