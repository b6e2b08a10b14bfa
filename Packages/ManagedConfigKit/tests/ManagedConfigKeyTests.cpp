/*
 * Checks each built-in codec of ManagedConfigKey against tables of texts and values: which texts
 * decode and to what, which are refused, and that encoding a double and decoding it again gives
 * the same number. The local enumeration Mode supplies rawTextCases, so the enumeration codec can
 * be tested too.
 */
#include "ManagedConfigKit/ManagedConfigKey.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

using namespace managedconfig;

namespace {

enum class Mode { quiet, loud };

// Found by argument-dependent lookup because it sits in Mode's namespace. That makes Mode satisfy
// TextBackedEnum, so the two-argument key constructor compiles for it.
constexpr std::array<std::pair<Mode, std::string_view>, 2> rawTextCases(Mode) {
    return {{{Mode::quiet, "quiet"}, {Mode::loud, "loud"}}};
}

} // namespace

TEST(ManagedConfigKey, BoolCodecAcceptsSixWordsInAnyCaseAndNothingElse) {
    const ManagedConfigKey<bool> key("Flag", false);
    struct Case { const char* text; std::optional<bool> expected; };
    const Case cases[] = {
        {"true", true}, {"TRUE", true}, {"Yes", true}, {"1", true},
        {"false", false}, {"No", false}, {"0", false},
        {" true", std::nullopt}, {"true ", std::nullopt}, {"", std::nullopt},
        {"maybe", std::nullopt}, {"2", std::nullopt}, {"on", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key.decode(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(key.encode(true), "true");
    EXPECT_EQ(key.encode(false), "false");
}

TEST(ManagedConfigKey, IntegerCodecTakesAnOptionalSignAndDigitsWithinRange) {
    const ManagedConfigKey<std::int64_t> key("Count", 0);
    struct Case { const char* text; std::optional<std::int64_t> expected; };
    // The exact int64_t bounds decode; one above the maximum makes from_chars report out of range.
    // For "0x10", from_chars stops at the "x", and the leftover text makes it fail.
    const Case cases[] = {
        {"+15", 15}, {"-3", -3}, {"0", 0}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt}, {"12345678901234567890", std::nullopt},
        {"15 ", std::nullopt}, {" 15", std::nullopt}, {"1e3", std::nullopt}, {"1.0", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-3", std::nullopt},
        {"--3", std::nullopt}, {"++3", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key.decode(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(key.encode(-3), "-3");
    EXPECT_EQ(key.encode(14), "14");
}

TEST(ManagedConfigKey, DoubleCodecWritesTheShortestTextWithAFractionOrExponent) {
    const ManagedConfigKey<double> key("Ratio", 0);
    struct Encoded { double value; const char* text; };
    // For -0.0, to_chars gives "-0", which gains ".0". For 1e20, the exponent form is the shorter
    // text, so it keeps no fraction.
    const Encoded encoded[] = {
        {30, "30.0"}, {0.5, "0.5"}, {0.1, "0.1"}, {-2, "-2.0"}, {1e20, "1e+20"}, {-0.0, "-0.0"},
    };
    for (const auto& c : encoded) {
        EXPECT_EQ(key.encode(c.value), c.text);
        EXPECT_EQ(key.decode(key.encode(c.value)), c.value) << c.text;
    }

    struct Decoded { const char* text; std::optional<double> expected; };
    const Decoded decoded[] = {
        {"30", 30.0}, {"+1.5", 1.5}, {"-2.5e3", -2500.0}, {"1E3", 1000.0},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
        {"abc", std::nullopt}, {"+-1", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& c : decoded) EXPECT_EQ(key.decode(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ManagedConfigKey, TextAndEnumerationCodecs) {
    const ManagedConfigKey<std::string> text("Name", "default");
    EXPECT_EQ(text.decode(""), std::optional<std::string>("")); // a value, not a missing one
    EXPECT_EQ(text.decode(" a b "), std::optional<std::string>(" a b "));
    EXPECT_EQ(text.encode("x"), "x");

    const ManagedConfigKey<Mode> mode("Mode", Mode::quiet);
    EXPECT_EQ(mode.decode("loud"), Mode::loud);
    EXPECT_EQ(mode.decode("Loud"), std::nullopt); // exact raw values only
    EXPECT_EQ(mode.decode(""), std::nullopt);
    EXPECT_EQ(mode.encode(Mode::loud), "loud");
}
