#include "TervanquilCore/Network/PropertyList.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervanquil {
namespace {

TEST(PropertyListWriter, EveryKindOfValueReadsBackTheSame) {
    PlistDictionary nested;
    nested["empty"] = PlistArray{};
    PlistDictionary root;
    root["text"] = "a <b> & \"c\" ünï";
    root["negative"] = std::int64_t{-5};
    root["large"] = std::int64_t{65535};
    root["least"] = std::numeric_limits<std::int64_t>::min();
    root["unsigned"] = PlistUnsigned{std::numeric_limits<std::uint64_t>::max()};
    root["real"] = 2.5;
    root["flag"] = true;
    root["date"] = PlistDate{-86400}; // XML dates hold whole seconds
    root["data"] = PlistData{{0, 1, 255}};
    root["list"] = PlistArray{PlistValue("x"), PlistValue(std::move(nested))};
    const PlistValue value(std::move(root));

    std::string xml = xmlPropertyList(value);
    EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    auto back = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
}

TEST(PropertyListWriter, DatesBeyondThirtyTwoBitSecondsAreWrittenAsTheNearestOneHeld) {
    struct Case {
        double written;
        double readBack;
    };
    const Case cases[] = {
        {1e12, 2147483646.0}, // not wrapped round to 1932
        {-1e12, -2147483648.0},
        {std::nan(""), 0},
        {86400.25, 86400}, // XML dates hold whole seconds
    };
    for (const auto& c : cases) {
        const std::string xml = xmlPropertyList(PlistValue(PlistDate{c.written}));
        const auto back = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
        ASSERT_TRUE(back) << c.written;
        EXPECT_EQ(*back, PlistValue(PlistDate{c.readBack})) << c.written << "\n" << xml;
    }
}

PlistValue read(std::string_view bytes) {
    const auto value = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return value ? *value : PlistValue("unreadable");
}

std::string xml(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>\n";
}

// A binary list of one 16-byte integer: the high and the low 64 bits.
std::string wideBinary(std::uint64_t high, std::uint64_t low) {
    std::string out = "bplist00\x14";
    for (const std::uint64_t half : {high, low}) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(half >> shift);
    }
    out += '\x08'; // the offset table: the one object at offset 8
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;
    trailer[31] = 25;
    return out + trailer;
}

// An integer reads as itself however wide it is written: signed when it
// fits 64 bits so, unsigned up to 2^64 - 1, and beyond either as its real,
// never as the number its low 64 bits make.
TEST(PropertyListReader, IntegersReadAsThemselvesHoweverWideTheyAreWritten) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string bytes;
        PlistValue value;
    };
    const Case cases[] = {
        {xml("<integer>9223372036854775807</integer>"), PlistValue(max)},
        {xml("<integer>9223372036854775808</integer>"), PlistUnsigned{9223372036854775808ull}},
        {xml("<integer>18446744073709551615</integer>"), PlistUnsigned{18446744073709551615ull}},
        {xml("<integer>18446744073709551616</integer>"), 18446744073709551616.0},
        {xml("<integer>+100000000000000000000</integer>"), 1e20},
        {xml("<integer>-1</integer>"), PlistValue(std::int64_t{-1})},
        {xml("<integer>-9223372036854775808</integer>"), PlistValue(min)},
        // The nearest real would be -2^63, which fits: the next one out.
        {xml("<integer>-9223372036854775809</integer>"), std::nextafter(-9223372036854775808.0, -HUGE_VAL)},
        {xml("<integer>-18446744073709551615</integer>"), -18446744073709551615.0},
        {xml("<integer>000000000000000000000042</integer>"), PlistValue(std::int64_t{42})}, // not octal
        {xml("<integer>010</integer>"), PlistValue(std::int64_t{10})},
        {xml("<integer>-0</integer>"), PlistValue(std::int64_t{0})},
        {xml("<integer> -5\n</integer>"), PlistValue(std::int64_t{-5})},
        {wideBinary(0, 5), PlistValue(std::int64_t{5})},
        {wideBinary(0, 9223372036854775808ull), PlistUnsigned{9223372036854775808ull}},
        {wideBinary(0, ~0ull), PlistUnsigned{~0ull}},
        {wideBinary(~0ull, ~0ull), PlistValue(std::int64_t{-1})},
        {wideBinary(~0ull, 9223372036854775808ull), PlistValue(min)},
        {wideBinary(1, 0), 18446744073709551616.0},
        {wideBinary(1, 30), 18446744073709551646.0},
        {wideBinary(~0ull, 30), -18446744073709551586.0},
        {wideBinary(0x8000000000000000ull, 0), -1.7014118346046923e38},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.value) << c.bytes;

    // What reads as text stays text, in a comment or CDATA as anywhere.
    const std::string text = "<integer>-99999999999999999999</integer>";
    EXPECT_EQ(read(xml("<array><!-- <integer>-99999999999999999999</integer> --><string><![CDATA[" + text +
                       "]]></string><integer>-99999999999999999999</integer></array>")),
              PlistValue(PlistArray{PlistValue(text), PlistValue(-99999999999999999999.0)}));
}

} // namespace
} // namespace tervanquil
