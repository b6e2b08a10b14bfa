#include "TervanquilCore/Records/ConnectionExport.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(ConnectionExportQuote, GuardsFormulasThenQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"-rm", "'-rm"},
        {"+1", "'+1"},
        {"@x", "'@x"},
        {"=1,2", "\"'=1,2\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""},
        {"a\rb", "\"a\rb\""},
        {"a\r\nb", "\"a\r\nb\""},
        {" =x", " =x"},
        // A spreadsheet skips a leading TAB or CR before the formula.
        {"\t=x", "'\t=x"},
        {"\r=x", "\"'\r=x\""},
        {"a\tb", "a\tb"},
        {"a-b", "a-b"},
        // NUL and the terminal's controls never reach the file raw.
        {std::string("a\0b", 3), "a\\u{0000}b"},
        {"\x1B]0;pwned\x07\x1B[2J", "\\u{001B}]0;pwned\\u{0007}\\u{001B}[2J"},
        {"del\x7F csi\u009B", "del\\u{007F} csi\\u{009B}"},
        {"Zürich 東京", "Zürich 東京"},
    };
    for (const auto& [cell, expected] : cases) EXPECT_EQ(ConnectionExport::quote(cell), expected) << cell;
}

} // namespace
} // namespace tervanquil
