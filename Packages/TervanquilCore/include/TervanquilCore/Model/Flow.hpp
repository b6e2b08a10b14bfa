/*
 * One observed connection: its identifier, when it was seen, the process behind it, its remote end
 * and its transport. Equality compares every field and the hash combines every field, so a flow
 * with the same id but another date is another value.
 */
#pragma once

#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/ProcessIdentity.hpp"
#include "TervanquilCore/Model/Transport.hpp"
#include "TervanquilCore/Model/UUID.hpp"
#include "TervanquilCore/Model/Verdict.hpp"

namespace tervanquil {

// One observed connection. Two flows with the same id but another date are
// different values.
struct Flow {
    UUID id;
    Date date;
    ProcessIdentity process;
    Destination destination;
    Transport transport;

    bool operator==(const Flow&) const = default;
};

Json toJson(const Flow& flow);
void fromJson(const Json& json, Flow& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::Flow> {
    size_t operator()(const tervanquil::Flow& f) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, f.id);
        // The date enters as its tick count since the epoch, so dates that compare equal hash
        // alike.
        tervanquil::hashCombine(seed, f.date.time_since_epoch().count());
        tervanquil::hashCombine(seed, f.process);
        tervanquil::hashCombine(seed, f.destination);
        tervanquil::hashCombine(seed, f.transport);
        return seed;
    }
};
