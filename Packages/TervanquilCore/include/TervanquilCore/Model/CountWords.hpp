#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervanquil {

// The number and the noun that agrees with it: "1 minute", "0 minutes".
inline std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

} // namespace tervanquil
