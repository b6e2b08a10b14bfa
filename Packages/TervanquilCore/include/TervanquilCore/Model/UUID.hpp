#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// A 128-bit identifier, written as 36-character hyphenated upper-case text
// and read in either case.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) identifier from the system's random source.
    static UUID random();
    static std::optional<UUID> parse(std::string_view text);

    std::string string() const;

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;
};

} // namespace tervanquil

template <>
struct std::hash<tervanquil::UUID> {
    size_t operator()(const tervanquil::UUID& id) const noexcept;
};
