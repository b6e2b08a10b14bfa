#include "TervanquilCore/Records/ConnectionExport.hpp"

namespace tervanquil {

std::string ConnectionExport::quote(std::string_view cell) {
    std::string guarded;
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@')) guarded = "'";
    guarded += cell;
    if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
    std::string quoted = "\"";
    for (char c : guarded) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace tervanquil
