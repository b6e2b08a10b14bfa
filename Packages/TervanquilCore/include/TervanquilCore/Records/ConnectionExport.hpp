#pragma once

#include <string>
#include <string_view>

namespace tervanquil {

// Connection export to CSV and JSON. For now it holds the one CSV cell
// encoder of the system, which the rule-set CSV uses as well.
struct ConnectionExport {
    // A cell starting with "=", "+", "-" or "@" gets an apostrophe in front,
    // so a spreadsheet does not run it as a formula; then a cell holding a
    // comma, double quote, CR or LF is quoted with its double quotes doubled.
    static std::string quote(std::string_view cell);
};

} // namespace tervanquil
