/*
 * Checks the text `JSONWriter` produces: string escaping, repair of malformed UTF-8, number
 * formatting, refusal of non-finite numbers, key order and the pretty layout. Writers come from
 * the presets `compact`, `compactSorted` and `prettySorted`, or from an options struct filled by
 * designated initializer.
 */
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervanquil {
namespace {

TEST(JSONWriter, EscapesStringsLikeThePeersEncoder) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a/b", R"("a\/b")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
        {"Grüße ⏎ 日本", "\"Grüße ⏎ 日本\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONWriter::compact().write(Json(c.text)), c.expected) << c.text;
}

// The lone byte 0xE9 begins a three-byte UTF-8 sequence but is followed by `/`, so the writer puts
// U+FFFD (EF BF BD) in its place. Reading the output back yields that character, with the slashes
// unescaped again.
TEST(JSONWriter, MalformedUTF8BecomesReplacementCharacters) {
    std::string path = "/home/u/caf\xe9/run";
    std::string written = JSONWriter::compact().write(Json::object({{"path", path}}));
    EXPECT_EQ(written, "{\"path\":\"\\/home\\/u\\/caf\xef\xbf\xbd\\/run\"}");
    EXPECT_EQ(parseJSON(written)["path"], "/home/u/caf\xef\xbf\xbd/run");
}

// Integral doubles such as 30.0 print with no fraction, 1e20 prints in exponent form, and the
// largest `uint64` keeps all twenty digits.
TEST(JSONWriter, WritesNumbersWithoutSpuriousFractions) {
    struct Case {
        Json value;
        std::string expected;
    };
    const Case cases[] = {
        {Json(30.0), "30"}, {Json(0.1), "0.1"},   {Json(-2.5), "-2.5"},
        {Json(42), "42"},   {Json(-7), "-7"},     {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Json(1e20), "1e+20"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONWriter::compact().write(c.value), c.expected);
}

// The bad value sits inside an array inside an object, so the refusal must also hold for values
// reached by recursion.
TEST(JSONWriter, RefusesNonFiniteNumbers) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Json nested = Json::object({{"a", Json::array({1, bad})}});
        EXPECT_THROW(JSONWriter::compact().write(nested), EncodingError);
    }
}

// `compact` keeps insertion order. `compactSorted` sorts by bytes at every level: `Alpha` (0x41)
// comes before `alpha` (0x61), and `é`, whose first UTF-8 byte is 0xC3, comes after every ASCII
// key.
TEST(JSONWriter, KeepsDeclarationOrderOrSortsBytewise) {
    Json object = Json::object();
    object["zeta"] = 1;
    object["Alpha"] = 2;
    object["alpha"] = Json::object({{"b", 1}, {"a", 2}});
    object["é"] = 3;
    EXPECT_EQ(JSONWriter::compact().write(object), R"({"zeta":1,"Alpha":2,"alpha":{"b":1,"a":2},"é":3})");
    EXPECT_EQ(JSONWriter::compactSorted().write(object), R"({"Alpha":2,"alpha":{"a":2,"b":1},"zeta":1,"é":3})");
}

// The pretty layout indents two spaces per level and puts `" : "` between key and value. Empty
// containers stay `{}` and `[]` on one line, and there is no trailing newline.
TEST(JSONWriter, PrettyLayoutIndentsByTwoWithSpacedColons) {
    Json object = Json::object();
    object["b"] = Json::array({1, "x/y"});
    object["a"] = Json::object({{"empty", Json::object()}, {"list", Json::array()}, {"flag", true}, {"none", nullptr}});
    const char* expected = "{\n"
                           "  \"a\" : {\n"
                           "    \"empty\" : {},\n"
                           "    \"flag\" : true,\n"
                           "    \"list\" : [],\n"
                           "    \"none\" : null\n"
                           "  },\n"
                           "  \"b\" : [\n"
                           "    1,\n"
                           "    \"x\\/y\"\n"
                           "  ]\n"
                           "}";
    EXPECT_EQ(JSONWriter::prettySorted().write(object), expected);
    // Setting only `pretty` still leaves an empty array as `[]`.
    EXPECT_EQ(JSONWriter({.pretty = true}).write(Json::array()), "[]");
}

} // namespace
} // namespace tervanquil
