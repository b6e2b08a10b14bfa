/*
 * Tables of text and expected results pin down the two argument readers. wholeNumber accepts only
 * a signed run of ASCII digits that fills the whole text and fits in 64 bits. decimalNumber reads
 * as strtod does in the C locale, but leaves no text over. An empty optional means the text was
 * rejected.
 */
#include "TervanquilApp/CLI/CLIArguments.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tervanquil::CLI {
namespace {

TEST(CLIArguments, WholeNumbersAreTheWholeTextWithinSixtyFourBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // One past the maximum, 9223372036854775808, is rejected rather than wrapped. Leading zeros
    // pass, but spaces on either side do not.
    const Case cases[] = {
        {"20", 20},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5.0", std::nullopt},
        {"ten", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA3", std::nullopt}, // an Arabic-Indic three is no ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(wholeNumber(c.text), c.expected) << '"' << c.text << '"';
}

TEST(CLIArguments, DecimalNumbersReadLikeStrtodInTheCLocale) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // "0x10" reads as 16, and "1e999" overflows to infinity rather than failing. Leading
    // whitespace is still refused, even though strtod itself would skip it.
    const Case cases[] = {
        {"45", 45.0},
        {"0.5", 0.5},
        {"-2.5e1", -25.0},
        {"+.25", 0.25},
        {"0x10", 16.0},
        {"1e999", std::numeric_limits<double>::infinity()},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"\t5", std::nullopt},
        {"5 ", std::nullopt},
        {"0,5", std::nullopt},
        {"5s", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decimalNumber(c.text), c.expected) << '"' << c.text << '"';

    // NaN is checked on its own because it never equals itself, so EXPECT_EQ against it could
    // never pass.
    const auto nan = decimalNumber("nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

} // namespace
} // namespace tervanquil::CLI
