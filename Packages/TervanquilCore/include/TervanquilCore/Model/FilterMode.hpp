/*
 * A filter mode: one of five kinds, with an end date that only allow-everything uses. The
 * factories build each kind, effective() turns a timed allow-everything whose end has passed into
 * ask, and RawValues gives each kind the text its JSON form reads and writes.
 */
#pragma once

#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"

#include <optional>

namespace tervanquil {

// The mode the filter works in.
struct FilterMode {
    enum class Kind { monitorOnly, ask, allowEverything, blockEverything, blockList };

    Kind kind = Kind::ask;
    // Every factory but allowEverything leaves it empty, and allowEverything leaves it empty when
    // called without an end; an empty end is never reached, so effective() keeps such a mode as it
    // is.
    std::optional<Date> until; // allowEverything only: its end

    static FilterMode monitorOnly() { return {Kind::monitorOnly, std::nullopt}; }
    static FilterMode ask() { return {Kind::ask, std::nullopt}; }
    static FilterMode allowEverything(std::optional<Date> until = std::nullopt) {
        return {Kind::allowEverything, until};
    }
    static FilterMode blockEverything() { return {Kind::blockEverything, std::nullopt}; }
    static FilterMode blockList() { return {Kind::blockList, std::nullopt}; }

    // A timed allow-everything whose end is not later than `now` is ask;
    // every other mode is itself.
    FilterMode effective(Date now) const;

    bool operator==(const FilterMode&) const = default;
};

template <>
struct RawValues<FilterMode::Kind> {
    // rawValue gives empty text for a kind missing from this table, and fromRawValue refuses any
    // text not listed here exactly.
    static constexpr std::array<std::pair<FilterMode::Kind, std::string_view>, 5> table{{
        {FilterMode::Kind::monitorOnly, "monitorOnly"},
        {FilterMode::Kind::ask, "ask"},
        {FilterMode::Kind::allowEverything, "allowEverything"},
        {FilterMode::Kind::blockEverything, "blockEverything"},
        {FilterMode::Kind::blockList, "blockList"},
    }};
};

Json toJson(const FilterMode& mode);
void fromJson(const Json& json, FilterMode& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::FilterMode> {
    size_t operator()(const tervanquil::FilterMode& m) const noexcept {
        size_t seed = static_cast<size_t>(m.kind);
        // Presence goes in before the tick count, so an absent end and an end at the epoch hash
        // differently.
        tervanquil::hashCombine(seed, m.until.has_value());
        if (m.until) tervanquil::hashCombine(seed, m.until->time_since_epoch().count());
        return seed;
    }
};
