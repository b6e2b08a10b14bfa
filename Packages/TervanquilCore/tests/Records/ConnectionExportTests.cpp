#include "TervanquilCore/Records/ConnectionExport.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(ConnectionExportQuote, GuardsFormulasThenQuotes) {
    const std::pair<const char*, const char*> cases[] = {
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
        {"\t=x", "\t=x"},
        {"a-b", "a-b"},
    };
    for (const auto& [cell, expected] : cases) EXPECT_EQ(ConnectionExport::quote(cell), expected) << cell;
}

} // namespace
} // namespace tervanquil
