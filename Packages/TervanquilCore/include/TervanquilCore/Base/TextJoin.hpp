#pragma once

// Joining texts with a separator, for the export, report and command-line
// texts.

#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace tervanquil
