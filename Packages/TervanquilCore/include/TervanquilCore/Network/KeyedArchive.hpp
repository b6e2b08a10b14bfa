#pragma once

#include "TervanquilCore/Network/PropertyList.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tervanquil {

// Rebuilds the nested values of a keyed archive: a property list whose
// "$objects" table holds objects that refer to each other by index, either as
// binary UIDs or as XML dictionaries keyed "CF$UID".
namespace KeyedArchive {

// An object reached along several chains is resolved once per chain, so a
// small archive could fan out into an enormous result. Past this many
// resolved values the archive counts as unusable.
inline constexpr std::size_t kValueBudget = 100'000;

// The "$top" dictionary with every reference followed, or nothing when the
// bytes are no usable keyed archive.
std::optional<PlistDictionary> resolveTop(std::span<const std::uint8_t> bytes);

// The same for an archive that is already parsed.
std::optional<PlistDictionary> resolveTop(const PlistValue& root);

} // namespace KeyedArchive

} // namespace tervanquil
