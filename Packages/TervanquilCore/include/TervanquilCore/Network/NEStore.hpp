#pragma once

#include "TervanquilCore/Network/NetworkConfiguration.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tervanquil {

// Reads the network-extension preferences store: a keyed archive whose
// top-level entries, keyed by UUID texts, are the configurations.
namespace NEStore {

// The configurations sorted by kind (raw text), then name. Bytes that are no
// usable archive give an empty list.
std::vector<NetworkConfiguration> parse(std::span<const std::uint8_t> bytes);

} // namespace NEStore

} // namespace tervanquil
