/*
 * Tests PropertyList by writing one sample dictionary both as XML and as binary, then checking
 * that parse reads each back equal to the original. The sample covers non-ASCII text, booleans,
 * integers, reals, a date, raw bytes, and nested arrays and dictionaries. Inputs that are neither
 * form, including truncated XML and binary, parse to nullopt instead of throwing.
 */
#include "TervanquilCore/Engine/PropertyList.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tervanquil {
namespace {

// Views the text's bytes without copying, so the span is only valid while the viewed text lives;
// the literals used here live for the whole program.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const PlistValue kSample = PlistDictionary{
    {"text", "grüße"},
    {"yes", true},
    {"number", 65535},
    {"negative", -5},
    {"real", 0.25},
    {"date", Date{} + std::chrono::seconds(1774958400)},
    {"data", Bytes{0, 1, 254, 255}},
    {"list", PlistValue::Array{"a", PlistDictionary{{"inner", 1}}}},
};

TEST(PropertyList, XMLAndBinaryCarryTheSameValues) {
    const std::string xml = PropertyList::xml(kSample);
    const Bytes binary = PropertyList::binary(kSample);
    // XML output goes through bytesOf because parse takes bytes and tells the two forms apart from
    // their content.
    EXPECT_EQ(PropertyList::parse(bytesOf(xml)), kSample);
    EXPECT_EQ(PropertyList::parse(binary), kSample);
}

TEST(PropertyList, RefusesWhatIsNoXMLOrBinaryPropertyList) {
    const std::string_view cases[] = {
        "",
        "not a property list",
        "{ StartMode = block; }", // the old text form
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
        "bplist00\x01\x02",
    };
    // Each refused text is streamed into the failure output so the failing case is visible.
    for (const auto text : cases) EXPECT_EQ(PropertyList::parse(bytesOf(text)), std::nullopt) << text;
}

} // namespace
} // namespace tervanquil
